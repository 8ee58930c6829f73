#include "shell/outbox.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

namespace quelmar::shell {
namespace {

// Parses "window.__QUELMAR_IPC_DELIVER__([...]);" back into its entries.
nlohmann::json entries_of(const std::string& script) {
  const std::string prefix = std::string(deliver_function) + "(";
  EXPECT_EQ(script.rfind(prefix, 0), 0U);
  EXPECT_EQ(script.substr(script.size() - 2), ");");
  return nlohmann::json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 2));
}

struct FakeSink {
  std::vector<std::string> scripts;
  nlohmann::json all() const {
    auto out = nlohmann::json::array();
    for (const auto& s : scripts) {
      for (auto& e : entries_of(s)) out.push_back(e);
    }
    return out;
  }
};

TEST(Outbox, OneBatchKeepsQueueOrderAcrossKinds) {
  int wakes = 0;
  Outbox box([&] { ++wakes; });
  const auto page = box.page();
  ASSERT_TRUE(box.channel_message(page, 7, R"({"done":0})"));
  box.event("pty-data-1", R"({"data":"x"})");
  ASSERT_TRUE(box.channel_message(page, 7, R"({"done":1})"));
  box.reply(page, 3, true, R"([1,2])");
  box.reply(page, 4, false, R"("Command nope not found")");
  EXPECT_EQ(wakes, 1);  // only the empty-to-non-empty transition wakes the main thread

  FakeSink sink;
  box.drain([&](std::string s) { sink.scripts.push_back(std::move(s)); });
  ASSERT_EQ(sink.scripts.size(), 1U);
  EXPECT_EQ(sink.all(), nlohmann::json::parse(R"([
    [2,7,{"done":0}], [1,"pty-data-1",{"data":"x"}], [2,7,{"done":1}], [0,3,true,[1,2]],
    [0,4,false,"Command nope not found"]])"));

  box.drain([&](std::string s) { sink.scripts.push_back(std::move(s)); });
  EXPECT_EQ(sink.scripts.size(), 1U);  // nothing queued, nothing evaluated
  box.event("e", "null");
  EXPECT_EQ(wakes, 2);
}

TEST(Outbox, ReplyNeverOvertakesItsChannelMessagesFromAnotherThread) {
  // A command on a worker streams on its channel and then answers, while the main thread
  // keeps draining: every channel message must come before the reply.
  std::atomic<bool> woken{false};
  Outbox box([&] { woken = true; });
  const auto page = box.page();
  constexpr int messages = 2000;
  std::thread worker([&] {
    for (int i = 0; i < messages; ++i) box.channel_message(page, 1, std::to_string(i));
    box.reply(page, 9, true, "null");
  });
  FakeSink sink;
  bool replied = false;
  while (!replied) {
    box.drain([&](std::string s) { sink.scripts.push_back(std::move(s)); });
    for (const auto& e : sink.all()) replied = replied || e[0] == 0;
  }
  worker.join();
  const auto all = sink.all();
  ASSERT_EQ(all.size(), static_cast<std::size_t>(messages + 1));
  for (int i = 0; i < messages; ++i) EXPECT_EQ(all[i], nlohmann::json::parse("[2,1," + std::to_string(i) + "]"));
  EXPECT_EQ(all.back(), nlohmann::json::parse("[0,9,true,null]"));
}

TEST(Outbox, AReloadDropsWhatTheOldPageWasOwed) {
  Outbox box([] {});
  const auto old_page = box.page();
  box.reply(old_page, 1, true, "1");
  box.event("before", "null");
  const auto new_page = box.begin_page();
  EXPECT_NE(new_page, old_page);
  box.reply(old_page, 2, true, "2");  // a slow command of the old page answers late
  EXPECT_FALSE(box.channel_message(old_page, 5, "\"late\""));
  box.reply(new_page, 1, true, "3");
  FakeSink sink;
  box.drain([&](std::string s) { sink.scripts.push_back(std::move(s)); });
  EXPECT_EQ(sink.all(), nlohmann::json::parse("[[0,1,true,3]]"));
}

TEST(Outbox, EventNamesAreEncodedAsStrings) {
  Outbox box([] {});
  box.event("a\"]);alert(1);//", "null");
  FakeSink sink;
  box.drain([&](std::string s) { sink.scripts.push_back(std::move(s)); });
  EXPECT_EQ(sink.all()[0][1], "a\"]);alert(1);//");
}

}  // namespace
}  // namespace quelmar::shell
