/// Loopback HTTPS fakes of the maker's services in tests: the fake server with
/// anonymous access and a per-run authority, and service settings that point at it and
/// trust that authority. Test code only.
#pragma once

#include <memory>
#include <string>

#include "server.hpp"
#include "updates/maker_services.hpp"

namespace quelmar::test_support {

namespace fa = fake_apiserver;

inline constexpr std::string_view test_version = "0.6.2";
inline constexpr std::string_view test_web_domain = "quelmar.io";

inline std::unique_ptr<fa::FakeApiServer> make_fake_services() {
  fa::ServerOptions options;
  options.auth.anonymous = true;
  return std::make_unique<fa::FakeApiServer>(options);
}

inline updates::MakerServices services_for(const fa::FakeApiServer& fake) {
  updates::MakerServices s;
  s.api_base = fake.url();
  s.web_domain = std::string(test_web_domain);
  s.update_domain = "127.0.0.1";
  s.prerelease_feed = fake.url() + "/prerelease/latest.json";
  s.ca_pem = fake.ca().cert_pem();
  s.app_version = std::string(test_version);
  return s;
}

/// A reply that waits for `gate` (released by the test or its end).
inline fa::Reply delayed(std::shared_ptr<fa::Gate> gate) {
  auto r = fa::Reply::text("{}");
  r.delay = std::move(gate);
  return r;
}

}  // namespace quelmar::test_support
