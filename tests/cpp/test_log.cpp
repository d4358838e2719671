#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "log/log.hpp"
#include "support/log_capture.hpp"

namespace {
constexpr std::string_view log_target = "tevo_proto_sdk::test::log";

int g_built = 0;
struct counted {};
// A piece type whose text costs something to build: counts how often that happens.
// Found by argument-dependent lookup, as the pieces of other components are.
void append(std::string& out, const counted&) {
  ++g_built;
  out += "counted";
}
}  // namespace

TEST(Log, PiecesFormLists) {
  const std::uint8_t bytes[] = {75, 82, 86, 78, 2, 11};
  EXPECT_EQ(tevo::log::concat("prefix: ", tevo::log::dec_list{bytes}), "prefix: [75, 82, 86, 78, 2, 11]");
  EXPECT_EQ(tevo::log::concat(tevo::log::hex_list{bytes}), "[4b, 52, 56, 4e, 02, 0b]");
  EXPECT_EQ(tevo::log::concat(tevo::log::hex_list{}), "[]");
  // A list shows as many bytes as it is told, then the whole count.
  EXPECT_EQ(tevo::log::concat(tevo::log::dec_list{bytes, 2}), "[75, 82, ... (6 bytes)]");
  EXPECT_EQ(tevo::log::concat(tevo::log::hex_list{bytes, 0}), "[... (6 bytes)]");
  EXPECT_EQ(tevo::log::concat(tevo::log::dec_list{bytes, 6}), "[75, 82, 86, 78, 2, 11]");
  EXPECT_EQ(tevo::log::concat("n=", 108, ", u=", std::uint8_t{255}, ", i=", -7, ", d=", 0.1), "n=108, u=255, i=-7, d=0.1");
}

TEST(Log, RecordCarriesTargetFileAndLine) {
  tevo::test::log_capture capture;
  TEVO_LOG_INFO("data len: ", 108);
  auto recs = capture.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].message, "data len: 108");
  EXPECT_EQ(recs[0].target, log_target);
  EXPECT_EQ(recs[0].file, "tests/cpp/test_log.cpp");
  EXPECT_GT(recs[0].line, 0u);
  EXPECT_EQ(recs[0].lvl, tevo::log::level::info);
}

TEST(Log, TextIsBuiltOnlyWhenTheLevelPasses) {
  tevo::test::log_capture capture;
  auto saved = tevo::log::max_level();
  tevo::log::set_max_level(tevo::log::level::debug);
  g_built = 0;
  TEVO_LOG_TRACE(counted{});
  EXPECT_EQ(g_built, 0);
  TEVO_LOG_DEBUG(counted{});
  EXPECT_EQ(g_built, 1);
  tevo::log::set_max_level(saved);
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"counted"});
}

TEST(Log, ABudgetHandsOnSoManyRecordsASecondAndSumsUpTheRest) {
  tevo::test::log_capture capture;
  tevo::log::record_budget budget(log_target, "tests/cpp/test_log.cpp", 1);
  g_built = 0;
  for (int i = 0; i < 250; ++i) TEVO_LOG_BUDGETED(budget, tevo::log::level::error, counted{});
  // Held-back records cost the level check and the count, never their text.
  EXPECT_EQ(g_built, 100);
  EXPECT_EQ(budget.held(), 150u);
  budget.settle();  // the second is not over: nothing yet
  EXPECT_EQ(capture.messages().size(), 100u);
  // A budget that moves takes the count along; the owner at its end reports it.
  tevo::log::record_budget moved(std::move(budget));
  EXPECT_EQ(budget.held(), 0u);
  budget.report_held();
  moved.report_held();
  const auto texts = capture.messages();
  ASSERT_EQ(texts.size(), 101u);
  EXPECT_EQ(texts.back(), "Suppressed 150 error and warning records (at most 100 a second are logged)");
  EXPECT_EQ(capture.records().back().lvl, tevo::log::level::warning);
  EXPECT_EQ(capture.records().back().target, log_target);
  EXPECT_EQ(moved.held(), 0u);
}

TEST(Log, PeerTextIsOneLineThatNoPeerCanForge) {
  struct text_case {
    std::string_view in;
    std::string_view shown;
  };
  const text_case cases[] = {
      {"Cap-32", "Cap-32"},
      {"evil\nERROR forged", "evil\\nERROR forged"},
      {"a\rb\tc", "a\\rb\\tc"},
      {"\x1b[31mred", "\\u{1b}[31mred"},
      {std::string_view("nul\0x", 5), "nul\\u{0}x"},
      {"del\x7f", "del\\u{7f}"},
      {"csi\xc2\x9b", "csi\\u{9b}"},                            // C1 control, as UTF-8
      {"line\xe2\x80\xa8sep", "line\\u{2028}sep"},              // line separator
      {"quote\" back\\", "quote\\\" back\\\\"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // printable UTF-8 stays
      {"bad\xff\xc3", "bad\\x{ff}\\x{c3}"},                     // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(tevo::log::concat(tevo::log::escaped{c.in}), c.shown) << c.in;
}

TEST(Log, LongListsAreCutInOneStyle) {
  std::string out = "[1";
  tevo::log::append_elided(out, 1, 1000, "entries");
  EXPECT_EQ(out + "]", "[1, ... (1000 entries)]");
  std::vector<std::uint8_t> bytes(100, 7);
  EXPECT_TRUE(tevo::log::concat(tevo::log::dec_list{bytes}).ends_with("7, ... (100 bytes)]"));
}

// A source read by several threads at once (the EEG buffer's rows): the bound holds across them,
// every record is either handed on or counted, and the count is reported once, by one thread.
TEST(Log, ASharedBudgetHoldsAcrossThreads) {
  tevo::test::log_capture capture;
  tevo::log::shared_record_budget budget(log_target, "tests/cpp/test_log.cpp", 1);
  constexpr int threads = 4, each = 5000;
  std::atomic<int> passed{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      for (int i = 0; i < each; ++i)
        if (budget.take()) passed.fetch_add(1);
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(passed.load(), 100);
  EXPECT_EQ(budget.held(), std::uint64_t{threads * each - 100});
  budget.settle();  // the second is not over: nothing yet
  EXPECT_TRUE(capture.matching("Suppressed ").empty());
  std::this_thread::sleep_for(tevo::log::record_budget::period);
  budget.settle();
  EXPECT_EQ(capture.matching("Suppressed "),
            std::vector<std::string>{"Suppressed 19900 error and warning records (at most 100 a second are logged)"});
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_TRUE(budget.take()) << "a new second";
}
