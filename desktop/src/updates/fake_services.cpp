// The maker's services for the window tests: loopback HTTPS fakes started inside the
// test build of the application, so the real window talks to them without any setting or
// variable pointing it there. `--fake-policy=allowed|blocked|broken` picks the version
// policy's answer (default blocked).
#include <memory>
#include <string>
#include <vector>

#include "app/app_context.hpp"
#include "server.hpp"
#include "updates/updater.hpp"
#include "updates/version_policy.hpp"

namespace quelmar::fake_services {

namespace fa = fake_apiserver;

updates::UpdateServices update_services(const std::vector<std::string>& args) {
  std::string policy = "blocked";
  constexpr std::string_view flag = "--fake-policy=";
  for (const auto& a : args) {
    if (a.rfind(flag, 0) == 0) policy = a.substr(flag.size());
  }
  auto release = app_context::release_info();
  const std::string version = release ? release->version : "0.0.0";

  fa::ServerOptions options;
  options.auth.anonymous = true;
  // Lives as long as the process.
  static std::unique_ptr<fa::FakeApiServer> server = std::make_unique<fa::FakeApiServer>(options);
  server->route("GET", "/v1/version-policy", [policy](const fa::RecordedRequest& r) {
    if (policy == "broken") return fa::Reply::text("<html>garbage</html>");
    version_policy::VersionDecision d{r.query_value("version").value_or(""), policy == "allowed", "0.7.0 and later",
                                      "This version of QuelmarIDE is no longer supported. Install 0.7.0 or later.",
                                      "https://quelmar.io/download"};
    return fa::Reply::json(version_policy::to_json(d));
  });
  server->route("GET", "/stable/latest.json", [](const fa::RecordedRequest&) { return fa::Reply::text("", 204); });

  updates::UpdateServices s;
  s.maker.api_base = server->url();
  s.maker.web_domain = "quelmar.io";
  s.maker.update_domain = "127.0.0.1";
  s.maker.prerelease_feed = server->url() + "/prerelease/latest.json";
  s.maker.ca_pem = server->ca().cert_pem();
  s.maker.app_version = version;
  s.config = {{server->url() + "/stable/latest.json"}, release ? release->updater.pubkey : std::string()};
  return s;
}

}  // namespace quelmar::fake_services
