/*
 * Drives the gauge registry from registration through setting values to the text it exposes.
 * Written text goes back through ParseText, which rebuilds families and samples without using the
 * writer's code, so escaping, label order and sample order are judged on what a reader would
 * recover. Other cases pin the spelling of numbers, the refusal of bad names and label counts,
 * writes that run alongside reads, and the family order set by a table. Each test builds its own
 * Registry, so nothing carries over between them.
 */
#include "metrics/registry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <thread>

#include "collectors/host_testing.h"

namespace agent::metrics {
namespace {

// A small reader of the text format, independent of the writer, to check what was written.
struct ParsedSample {
  std::string name;
  std::vector<std::pair<std::string, std::string>> labels;
  double value = 0;
  // The text as written, kept because the parsed number cannot show how it was spelled, such as
  // "+Inf".
  std::string raw_value;
};
// One HELP and TYPE pair with the samples that follow it, in the order of the text.
struct ParsedFamily {
  std::string name, help, type;
  std::vector<ParsedSample> samples;
};

// Works left to right and consumes a backslash together with the character after it, so an escaped
// backslash followed by the letter n gives a backslash and an n, not a newline. A lone backslash
// at the end is kept as it is.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char n = s[++i];
      out += n == 'n' ? '\n' : n;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A HELP line opens a family, and TYPE and sample lines attach to the latest one, so HELP has to
// come first. Splitting on newlines works because newlines inside help texts and label values are
// written as escapes.
std::vector<ParsedFamily> ParseText(const std::string& text) {
  std::vector<ParsedFamily> fams;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("# HELP ", 0) == 0) {
      std::string rest = line.substr(7);
      size_t sp = rest.find(' ');
      // The space after the name is required even when the help is empty; the text after it is
      // then an empty string.
      EXPECT_NE(sp, std::string::npos) << line;
      fams.push_back({rest.substr(0, sp), Unescape(rest.substr(sp + 1)), "", {}});
      continue;
    }
    if (line.rfind("# TYPE ", 0) == 0) {
      std::string rest = line.substr(7);
      size_t sp = rest.find(' ');
      EXPECT_FALSE(fams.empty());
      EXPECT_EQ(rest.substr(0, sp), fams.back().name);
      fams.back().type = rest.substr(sp + 1);
      continue;
    }
    ParsedSample s;
    size_t i = 0;
    while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
    s.name = line.substr(0, i);
    if (i < line.size() && line[i] == '{') {
      ++i;
      while (line[i] != '}') {
        // For {pid="1200",process="nginx"} the cursor i starts on the p of pid, eq lands on the
        // equals sign and j on the 1. After the value j rests on the closing quote, and i moves on
        // to the comma.
        size_t eq = line.find('=', i);
        std::string lname = line.substr(i, eq - i);
        EXPECT_EQ(line[eq + 1], '"');
        size_t j = eq + 2;
        std::string raw;
        while (line[j] != '"') {
          // A backslash is copied here and the character after it by the next statement, so an
          // escaped quote does not end the value. The escapes stay in raw for Unescape to resolve.
          if (line[j] == '\\') raw += line[j++];
          raw += line[j++];
        }
        s.labels.emplace_back(lname, Unescape(raw));
        i = j + 1;
        if (line[i] == ',') ++i;
      }
      // Steps over the closing brace, so that with or without labels i now has to be on the space
      // before the value.
      ++i;
    }
    EXPECT_EQ(line[i], ' ') << line;
    s.raw_value = line.substr(i + 1);
    s.value = std::strtod(s.raw_value.c_str(), nullptr);
    EXPECT_FALSE(fams.empty());
    EXPECT_EQ(s.name, fams.back().name);
    fams.back().samples.push_back(s);
  }
  return fams;
}

TEST(Registry, ExpositionReadsBackWithOrderEscapingAndValues) {
  Registry reg;
  auto plain = std::make_shared<Gauge>(Opts{"sys", "host", "loadavg1min", "node load avg 1 min"});
  // The label names are given out of alphabetical order on purpose, so the sorted output below
  // cannot come from merely keeping this order.
  auto vec = std::make_shared<GaugeVec>(Opts{"sys", "host", "process_alive", ""},
                                        std::vector<std::string>{"process", "pid"});
  auto unset = std::make_shared<GaugeVec>(Opts{"sys", "host", "never_set", "x"},
                                          std::vector<std::string>{"a"});
  auto odd = std::make_shared<GaugeVec>(Opts{"", "", "odd", "help with \\ and\nnewline"},
                                        std::vector<std::string>{"v"});
  // No order table is set in this test, so the families must come out in the order of these four
  // calls, less the one without samples.
  ASSERT_TRUE(reg.Register(vec).ok());
  ASSERT_TRUE(reg.Register(unset).ok());
  ASSERT_TRUE(reg.Register(plain).ok());
  ASSERT_TRUE(reg.Register(odd).ok());

  plain->Set(0.52);
  // Values are matched to label names by position: "nginx" is the process and "300" the pid.
  ASSERT_TRUE(vec->Set({"nginx", "300"}, 1));
  ASSERT_TRUE(vec->Set({"nginx", "1200"}, 0));
  ASSERT_TRUE(vec->Set({"java", "300"}, 1));
  ASSERT_TRUE(vec->Set({"nginx", "300"}, 2));  // overwrite, not a second sample
  // This one value contains all three characters that need an escape in a label: quote, backslash
  // and newline.
  ASSERT_TRUE(odd->Set({"quote\" back\\slash\nline"}, std::numeric_limits<double>::infinity()));

  std::string text = reg.Exposition();
  auto fams = ParseText(text);
  ASSERT_EQ(fams.size(), 3u) << text;  // the vector without samples is left out

  EXPECT_EQ(fams[0].name, "sys_host_process_alive");
  EXPECT_EQ(fams[0].help, "");
  EXPECT_EQ(fams[0].type, "gauge");
  ASSERT_EQ(fams[0].samples.size(), 3u);
  // Labels are written in name order (pid before process); samples sorted by those values.
  using L = std::vector<std::pair<std::string, std::string>>;
  // Label values sort as strings, so "1200" comes before "300" because 1 is less than 3. The two
  // samples with pid 300 are then split by process, java before nginx.
  EXPECT_EQ(fams[0].samples[0].labels, (L{{"pid", "1200"}, {"process", "nginx"}}));
  EXPECT_EQ(fams[0].samples[1].labels, (L{{"pid", "300"}, {"process", "java"}}));
  EXPECT_EQ(fams[0].samples[2].labels, (L{{"pid", "300"}, {"process", "nginx"}}));
  EXPECT_EQ(fams[0].samples[2].value, 2);

  EXPECT_EQ(fams[1].name, "sys_host_loadavg1min");
  EXPECT_EQ(fams[1].help, "node load avg 1 min");
  ASSERT_EQ(fams[1].samples.size(), 1u);
  EXPECT_TRUE(fams[1].samples[0].labels.empty());
  EXPECT_EQ(fams[1].samples[0].value, 0.52);

  EXPECT_EQ(fams[2].name, "odd");
  EXPECT_EQ(fams[2].help, "help with \\ and\nnewline");
  EXPECT_EQ(fams[2].samples[0].labels, (L{{"v", "quote\" back\\slash\nline"}}));
  EXPECT_EQ(fams[2].samples[0].raw_value, "+Inf");

  // The exact text of one family, as the reference client writes it.
  EXPECT_NE(text.find("# HELP sys_host_process_alive \n# TYPE sys_host_process_alive gauge\n"
                      "sys_host_process_alive{pid=\"1200\",process=\"nginx\"} 0\n"),
            std::string::npos)
      << text;
  // After C++ unescaping, the expected text has a backslash before the quote, a doubled backslash,
  // and a backslash with the letter n in place of the newline.
  EXPECT_NE(text.find("odd{v=\"quote\\\" back\\\\slash\\nline\"} +Inf\n"), std::string::npos);
  EXPECT_NE(text.find("# HELP odd help with \\\\ and\\nnewline\n"), std::string::npos);
}

TEST(Registry, ValueFormattingFollowsTheReferenceClient) {
  struct Case {
    double v;
    const char* want;
  };
  // Expected texts use the fewest digits that still read back as the same double. In these cases
  // exponents appear from 1e6 upward and below 0.0001, with at least two exponent digits, so
  // 123456.5 stays plain while 1234567 becomes 1.234567e+06.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-1, "-1"},
      {60, "60"},
      {0.25, "0.25"},
      {12.3, "12.3"},
      {-33.3, "-33.3"},
      {123456, "123456"},
      {123456.5, "123456.5"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {2560000, "2.56e+06"},
      {1.6777216e10, "1.6777216e+10"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendValue(out, c.v);
    EXPECT_EQ(out, c.want) << c.v;
    // NaN never equals itself, so the read-back check is limited to finite values. Negative zero
    // passes it because 0 and -0.0 compare equal.
    if (std::isfinite(c.v)) {
      EXPECT_EQ(std::strtod(out.c_str(), nullptr), c.v) << out;
    }
  }
}

TEST(Registry, RejectsBadNamesDuplicatesAndWrongLabelCounts) {
  // Captures log output from here on, so that the refused Set calls further down can be counted.
  testing::LogCapture log;
  Registry reg;
  EXPECT_FALSE(reg.Register(std::make_shared<Gauge>(Opts{"sys", "host", "bad-name", ""})).ok());
  // With all three name parts empty the full name is empty too, which is refused.
  EXPECT_FALSE(reg.Register(std::make_shared<Gauge>(Opts{"", "", "", "empty"})).ok());
  EXPECT_FALSE(reg.Register(std::make_shared<GaugeVec>(Opts{"a", "", "b", ""},
                                                       std::vector<std::string>{"1abc"}))
                   .ok());
  EXPECT_FALSE(reg.Register(std::make_shared<GaugeVec>(Opts{"a", "", "c", ""},
                                                       std::vector<std::string>{"x", "x"}))
                   .ok());
  ASSERT_TRUE(reg.Register(std::make_shared<Gauge>(Opts{"sys", "host", "x", ""})).ok());
  // The clash is on the full name alone; a different help text does not make it another gauge.
  Status dup = reg.Register(std::make_shared<Gauge>(Opts{"sys", "host", "x", "other help"}));
  EXPECT_FALSE(dup.ok());
  EXPECT_NE(dup.error().find("sys_host_x"), std::string::npos);

  auto vec = std::make_shared<GaugeVec>(Opts{"sys", "host", "v", ""},
                                        std::vector<std::string>{"device", "mount"});
  ASSERT_TRUE(reg.Register(vec).ok());
  // Too few and too many values are both refused, leaving no sample behind and logging once per
  // call, hence the count of 2 below.
  EXPECT_FALSE(vec->Set({"sda"}, 1));
  EXPECT_FALSE(vec->Set({"sda", "/", "extra"}, 1));
  EXPECT_EQ(vec->Size(), 0u);
  EXPECT_EQ(log.Count("[metrics][GaugeVec] inconsistent label cardinality for sys_host_v"), 2);
  EXPECT_TRUE(vec->Set({"sda", "/"}, 1));
  EXPECT_EQ(vec->Get({"sda", "/"}), 1.0);
  // Gather keeps registration order.
  auto fams = reg.Gather();
  // The refused registrations leave nothing behind. The plain gauge is listed although it was
  // never set, whereas a labelled vector needs a sample to appear.
  ASSERT_EQ(fams.size(), 2u);
  EXPECT_EQ(fams[0].name, "sys_host_x");
  EXPECT_EQ(fams[1].name, "sys_host_v");
}

TEST(Registry, SetsFromManyThreadsWhileGathering) {
  Registry reg;
  auto vec = std::make_shared<GaugeVec>(Opts{"t", "", "g", ""}, std::vector<std::string>{"k"});
  ASSERT_TRUE(reg.Register(vec).ok());
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run. Thread t writes
    // the keys from t * 1000 to t * 1000 + 199, so no two threads share a key and 800 samples are
    // expected.
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) vec->Set({std::to_string(t * 1000 + i)}, i);
    });
  }
  std::thread reader([&] {
    // The text is thrown away, since a read in the middle of the writes may hold any part of the
    // samples. The point is to read while the vector is growing.
    for (int i = 0; i < 50; ++i) (void)reg.Exposition();
  });
  // The writers must be joined before the last exposition, or some of the 800 samples could still
  // be absent.
  for (auto& t : ts) t.join();
  reader.join();
  auto fams = ParseText(reg.Exposition());
  ASSERT_EQ(fams.size(), 1u);
  EXPECT_EQ(fams[0].samples.size(), 800u);
  for (size_t i = 1; i < fams[0].samples.size(); ++i)
    EXPECT_LT(fams[0].samples[i - 1].labels[0].second, fams[0].samples[i].labels[0].second);
}

TEST(GaugeOrder, FamiliesFollowTheSetOrderWhateverTheRegistrationOrder) {
  // Every module registers its own gauges whenever it is built; here in reverse, and one gauge
  // outside the order table.
  Registry reg;
  // The order is set before anything registers, yet it also has to place gauges that arrive later,
  // as the memory gauge at the end shows.
  reg.SetOrder(AgentGaugeOrder());
  auto extra = std::make_shared<Gauge>(Opts{"agent", "", "extra", "not in the table"});
  RegisterOrLog(reg, extra);
  // This gauge registers first but is not in the table, so it must come out last.
  extra->Set(1);
  const auto& order = AgentGaugeOrder();
  std::vector<std::shared_ptr<GaugeVec>> keep;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    if (it->rfind("sys_host_memory", 0) == 0) continue;  // they join later
    // The table holds full names, so the first two name parts stay empty and the whole name goes
    // in the third.
    auto g = std::make_shared<GaugeVec>(Opts{"", "", *it, "h"}, std::vector<std::string>{"l"});
    ASSERT_TRUE(reg.Register(g).ok()) << *it;
    // Gives the vector a sample, because one without samples would be left out of the output.
    g->Set({"x"}, 1);
    keep.push_back(g);
  }
  std::vector<std::string> names;
  for (const auto& f : reg.Gather()) names.push_back(f.name);
  // Written out by hand instead of taken from AgentGaugeOrder, so a change to the table fails here
  // until this list is changed too. Spelling counts as well, including the capital in
  // sys_host_disk_io_Write_bytes.
  const std::vector<std::string> want = {"sys_host_cpu_usage",
                                         "sys_host_cpu_iowait",
                                         "sys_host_cpu_irq",
                                         "sys_host_cpu_softirq",
                                         "sys_host_cpu_idle",
                                         "sys_host_cpu_user",
                                         "sys_host_cpu_nice",
                                         "sys_host_cpu_system",
                                         "sys_host_cpu_steal",
                                         "sys_host_cpu_guest",
                                         "sys_host_disk_io_read_requests",
                                         "sys_host_disk_io_write_requests",
                                         "sys_host_disk_io_util",
                                         "sys_host_disk_df_free",
                                         "sys_host_disk_df_used",
                                         "sys_host_disk_df_free_percent",
                                         "sys_host_disk_df_used_percent",
                                         "sys_host_disk_inodes_free",
                                         "sys_host_disk_inodes_used",
                                         "sys_host_disk_inodes_free_percent",
                                         "sys_host_disk_inodes_used_percent",
                                         "sys_host_disk_io_read_bytes",
                                         "sys_host_disk_io_Write_bytes",
                                         "sys_host_net_in_bytes",
                                         "sys_host_net_out_bytes",
                                         "sys_host_net_in_percent",
                                         "sys_host_net_out_percent",
                                         "sys_host_loadavg1min",
                                         "sys_host_loadavg5min",
                                         "sys_host_loadavg15min",
                                         "sys_host_plugin_current_latency",
                                         "sys_host_plugin_max_latency",
                                         "sys_host_plugin_fail_num",
                                         "sys_host_process_alive",
                                         "transfer_connections_create",
                                         "heartbeat_connections_create"};
  std::vector<std::string> with_extra = want;
  with_extra.push_back("agent_extra");  // after the table, in registration order
  EXPECT_EQ(names, with_extra);

  // The memory gauges join later and take their place after the start-up gauges.
  auto mem = std::make_shared<Gauge>(Opts{"sys", "host", "memory_used", "node memory used"});
  RegisterOrLog(reg, mem);
  mem->Set(2000000);
  auto fams = reg.Gather();
  // The list has 36 names; the memory gauge and the extra one make 38. The memory gauge must take
  // index 36, pushing agent_extra to 37 although that one registered first.
  ASSERT_EQ(fams.size(), want.size() + 2);
  EXPECT_EQ(fams[want.size()].name, "sys_host_memory_used");
  EXPECT_EQ(fams[want.size() + 1].name, "agent_extra");
  // The leading newline ties the match to the start of a sample line, so the HELP and TYPE lines
  // cannot satisfy it.
  EXPECT_NE(reg.Exposition().find("\nsys_host_memory_used 2e+06\n"), std::string::npos);
  // Registering a name twice is refused (and logged by RegisterOrLog).
  EXPECT_FALSE(reg.Register(std::make_shared<Gauge>(Opts{"sys", "host", "memory_used", ""})).ok());
}

}  // namespace
}  // namespace agent::metrics
