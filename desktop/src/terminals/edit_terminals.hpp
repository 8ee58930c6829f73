/// Terminal sessions' link to the kubectl edit hand-off: a terminal that got KUBE_EDITOR is
/// registered with the edit watcher when it starts and forgotten when its session ends.
/// Called from the main thread (spawn, kill) and from the sessions' reader threads (end).
#pragma once

#include <string>

#include "terminals/editor.hpp"
#include "terminals/pty.hpp"

namespace quelmar::pty {

class KubectlEditTerminals final : public EditTerminals {
 public:
  explicit KubectlEditTerminals(editor::KubectlEditState& state) : m_state(state) {}
  void start_watcher(dispatcher::AppHandle& app, const std::string& terminal_id) override {
    editor::start_kubectl_edit_watcher(m_state, app, terminal_id);
  }
  void unregister(const std::string& terminal_id) override {
    editor::unregister_kubectl_edit_terminal(m_state, terminal_id);
  }

 private:
  editor::KubectlEditState& m_state;
};

}  // namespace quelmar::pty
