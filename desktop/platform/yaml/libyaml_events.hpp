/// Drives a yaml-cpp event handler from libyaml's parser, which reads the same text several
/// times faster than yaml-cpp's scanner: the events, tags ("?" for plain untagged nodes, "!"
/// for quoted ones), anchors and nulls come as yaml-cpp gives them, so the tree builder of
/// parse.cpp serves both. Marks are libyaml's. Internal to this library; pure, any thread.
#pragma once

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/mark.h>

#include <string_view>

namespace quelmar::yaml::detail {

/// Feeds every event of `text` to `handler`. False when libyaml refuses the text (or an alias
/// names no anchor), which leaves the handler part-way; exceptions of the handler pass through.
bool drive_with_libyaml(std::string_view text, YAML::EventHandler& handler);

}  // namespace quelmar::yaml::detail
