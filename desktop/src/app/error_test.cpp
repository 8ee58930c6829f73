/*
 * Compares the JSON answer and the diagnostic text of an error with literal strings, then checks
 * the JSON names of the codes and that a JSON reader's own message passes into an error unchanged.
 */
#include "app/error.hpp"

#include <gtest/gtest.h>

#include "json/json.hpp"

namespace quelmar {
namespace {

TEST(QuelmarError, WireFormAndText) {
  struct Case {
    QuelmarError error;
    const char* wire;
    const char* debug;
  };
  // The text "same" appears under two kinds: the kind is lost on the wire and survives in the
  // debug text. Coded errors become an object instead of a bare string, and the quoted file name
  // shows that both forms escape quotes.
  const Case cases[] = {
      {QuelmarError::other("plain text"), R"("plain text")", R"(Other("plain text"))"},
      {QuelmarError::kubernetes("same"), R"("same")", R"(Kubernetes("same"))"},
      {QuelmarError::io("same"), R"("same")", R"(Io("same"))"},
      {QuelmarError::settings(""), R"("")", R"(Settings(""))"},
      {QuelmarError::coded(ErrorCode::forbidden, "no access"), R"({"code":"forbidden","message":"no access"})",
       R"(Coded { code: Forbidden, message: "no access" })"},
      {QuelmarError::coded(ErrorCode::kubeconfig_invalid, "bad \"file\""),
       R"({"code":"kubeconfigInvalid","message":"bad \"file\""})",
       R"(Coded { code: KubeconfigInvalid, message: "bad \"file\"" })"},
      {QuelmarError::poisoned_lock(), R"("poisoned lock: another task failed inside")",
       R"(Mutex("poisoned lock: another task failed inside"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    EXPECT_EQ(c.error.wire_json(), c.wire);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  EXPECT_EQ(QuelmarError::coded(ErrorCode::timeout, "slow").message(), "slow");
}

TEST(QuelmarError, CodesTravelAsTheirJsonNames) {
  // Names of several words turn from snake case into camel case, so no_previous_run travels as
  // noPreviousRun.
  const std::pair<ErrorCode, const char*> codes[] = {{ErrorCode::timeout, "timeout"},
                                                     {ErrorCode::forbidden, "forbidden"},
                                                     {ErrorCode::container_not_started, "containerNotStarted"},
                                                     {ErrorCode::no_previous_run, "noPreviousRun"},
                                                     {ErrorCode::kubeconfig_invalid, "kubeconfigInvalid"}};
  for (const auto& [code, name] : codes) EXPECT_EQ(error_code_json(code), name);
}

TEST(QuelmarError, ReaderFailuresKeepTheReaderText) {
  // The object stops after the colon, where a value has to follow, so parsing must fail.
  auto parsed = json::parse("{\"a\":");
  ASSERT_FALSE(parsed);
  const auto e = QuelmarError::from_serialization(parsed.error().message);
  EXPECT_EQ(e.kind(), QuelmarError::Kind::serialization);
  EXPECT_EQ(e.message(), parsed.error().message);
  // Matches just the start of the position, leaving the column free.
  EXPECT_NE(e.message().find("line 1 column"), std::string::npos);
}

}  // namespace
}  // namespace quelmar
