/// A kubeconfig for the exec credential tests: a context whose user runs an exec plugin
/// (arguments, environment and interactive mode set), one with a token user and one without
/// a user. Test code only.
#pragma once

namespace quelmar::test_support {

inline constexpr const char* base_config = R"(apiVersion: v1
kind: Config
clusters:
- name: c
  cluster:
    server: https://10.0.0.5:6443
users:
- name: u
  user:
    exec:
      apiVersion: client.authentication.k8s.io/v1
      command: get-token
      args: ["a\"b", "c\u0001"]
      env:
      - value: "1"
        name: B
      interactiveMode: Never
- name: plain
  user:
    token: secret
- name: gcp
  user:
    auth-provider:
      name: gcp
      config:
        cmd-path: /usr/bin/gcloud
contexts:
- name: ctx
  context: {cluster: c, user: u}
- name: other
  context: {cluster: c, user: u}
- name: nouser
  context: {cluster: c}
- name: plain
  context: {cluster: c, user: plain}
- name: ghost
  context: {cluster: c, user: nobody}
- name: gcp
  context: {cluster: c, user: gcp}
current-context: ctx
)";

}  // namespace quelmar::test_support
