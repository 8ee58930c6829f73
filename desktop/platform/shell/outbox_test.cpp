/*
 * Queues entries on an Outbox, drains them as scripts and parses those back to JSON, so the checks
 * compare what a page would receive rather than raw script text. The cases cover queue order, the
 * wake on a queue that turns non-empty, ordering against a worker thread, the drop at a page
 * change, name escaping and byte payloads. Page-bound calls need the generation from page() or
 * begin_page(), while events take none and go to whichever page shows.
 */
#include "shell/outbox.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "base/digest.hpp"

namespace quelmar::shell {
namespace {

// Parses "window.__QUELMAR_IPC_DELIVER__([...]);" back into its entries.
nlohmann::json entries_of(const std::string& script) {
  // The prefix ends at the parenthesis, so the array's brackets stay in the part that is parsed;
  // the last two characters, the closing parenthesis and semicolon, are cut off.
  const std::string prefix = std::string(deliver_function) + "(";
  EXPECT_EQ(script.rfind(prefix, 0), 0U);
  EXPECT_EQ(script.substr(script.size() - 2), ");");
  return nlohmann::json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 2));
}

struct FakeSink {
  std::vector<std::string> scripts;
  // Flattens the scripts in drain order, so a test sees one sequence however the entries were
  // split into batches.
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
  // The first drain emptied the queue, so this event makes it non-empty again and brings the
  // second wake.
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
  // Polls instead of waiting for a wake, so drains land at arbitrary points between the worker's
  // pushes. Each round parses every script collected so far, and an entry whose first element is 0
  // is the reply that ends the loop.
  while (!replied) {
    box.drain([&](std::string s) { sink.scripts.push_back(std::move(s)); });
    for (const auto& e : sink.all()) replied = replied || e[0] == 0;
  }
  // The reply is the worker's last push, so once it has been drained nothing more can be queued
  // and the 2001 entries are complete.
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
  // Clears both queued entries, the event included although it was tied to no page, and moves to
  // the next generation.
  const auto new_page = box.begin_page();
  EXPECT_NE(new_page, old_page);
  box.reply(old_page, 2, true, "2");  // a slow command of the old page answers late
  EXPECT_FALSE(box.channel_message(old_page, 5, "\"late\""));
  // Reuses call id 1 from the dropped reply; the value 3 shows that the entry which arrives is the
  // new page's.
  box.reply(new_page, 1, true, "3");
  FakeSink sink;
  box.drain([&](std::string s) { sink.scripts.push_back(std::move(s)); });
  EXPECT_EQ(sink.all(), nlohmann::json::parse("[[0,1,true,3]]"));
}

TEST(Outbox, EventNamesAreEncodedAsStrings) {
  Outbox box([] {});
  // Pasted in unescaped, this name would close the string and the call, and the rest would run as
  // script.
  box.event("a\"]);alert(1);//", "null");
  box.bytes_event("b\"]);alert(1);//", "{}", "k\"", {});
  FakeSink sink;
  box.drain([&](std::string s) { sink.scripts.push_back(std::move(s)); });
  EXPECT_EQ(sink.all()[0][1], "a\"]);alert(1);//");
  EXPECT_EQ(sink.all()[1], nlohmann::json::parse(R"([3,"b\"]);alert(1);//",{},"k\"",""])"));
}

TEST(Outbox, ByteEventsCarryEveryByteInQueueOrder) {
  // Every byte value (terminal controls, C1, bytes of no UTF-8 sequence) survives as it is,
  // in the order queued among the other entries, at each length's padding.
  std::vector<unsigned char> all(256);
  for (unsigned b = 0; b < 256; ++b) all[b] = static_cast<unsigned char>(b);
  Outbox box([] {});
  const auto page = box.page();
  // Lengths 1, 2 and 3 end in two, one and no padding characters, and 0 gives an empty string. 256
  // is 85 groups of three plus one byte, so it gives 344 characters with two of padding.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{256}}) {
    box.bytes_event("pty-data-1", R"({"pid":1})", "data", std::span(all.data(), n));
    ASSERT_TRUE(box.channel_message(page, 2, std::to_string(n)));
  }
  FakeSink sink;
  box.drain([&](std::string s) { sink.scripts.push_back(std::move(s)); });
  const auto entries = sink.all();
  ASSERT_EQ(entries.size(), 10U);
  // Moves on by two for each length, the byte event and then the channel message that carries the
  // same length, which makes the 10 entries.
  std::size_t at = 0;
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{256}}) {
    SCOPED_TRACE(n);
    const auto& e = entries[at++];
    ASSERT_EQ(e.size(), 5U);
    EXPECT_EQ(e[0], 3);
    EXPECT_EQ(e[1], "pty-data-1");
    EXPECT_EQ(e[2], nlohmann::json::parse(R"({"pid":1})"));
    EXPECT_EQ(e[3], "data");
    const auto bytes = digest::base64_decode(e[4].get<std::string>());
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, std::string(reinterpret_cast<const char*>(all.data()), n));
    EXPECT_EQ(entries[at++], nlohmann::json::parse("[2,2," + std::to_string(n) + "]"));
  }
}

}  // namespace
}  // namespace quelmar::shell
