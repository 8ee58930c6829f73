/// Turns a changed kubeconfig document back into text that keeps the layout of the file it
/// was read from: only the "current-context:" line and the context's "namespace:" line are
/// replaced or added, and new clusters, users or contexts are added as items after the last
/// one; every other byte stays. Whenever such an edit cannot be made safely the
/// whole document is written by our YAML emitter instead (layout lost, types kept). Writing
/// the file is kubeconfig_snapshot's. Pure functions; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "yaml/error.hpp"
#include "yaml/value.hpp"

namespace quelmar::kubeconfig_text_patch {

/// Lines cut after every line feed, each with its own terminator; only the last may have
/// none. Joining them gives the text back.
using Lines = std::vector<std::string>;
Lines split_lines(std::string_view text);
std::string join_lines(const Lines& lines);

/// Context name -> `context.namespace` when that is a string, for every element of the
/// top-level "contexts" sequence with a string "name" (a later element wins).
std::map<std::string, std::optional<std::string>> context_namespaces(const yaml::Value& document);

/// The one-line YAML form of a string (bare when it can be, quoted otherwise); nothing for a
/// multi-line string or one the writer refuses.
std::optional<std::string> scalar(std::string_view text);

/// "\r\n", "\n" or "".
std::string_view line_ending(std::string_view line);

/// Sets `namespace:` of the named context in a block-style "contexts:" list. False (lines
/// untouched) when the layout is not one this edit understands.
bool set_context_namespace(Lines& lines, std::string_view context, std::string_view scalar_text);

/// Replaces the one top-level "current-context:" line, or appends one. False when there are
/// several.
bool set_current_context(Lines& lines, std::string_view scalar_text);

/// The text of `updated`, keeping the layout of `text` (which parsed as `as_read`) where
/// the difference is only the selection and entries appended to clusters, users or
/// contexts; otherwise the emitter's text of the whole document.
/// Fails only when the emitter fails (its output is read back and compared before use).
yaml::Result<std::string> render_preserving_text(std::string_view text, const yaml::Value& as_read,
                                                 const yaml::Value& updated);

}  // namespace quelmar::kubeconfig_text_patch
