/*
 * Drives the registry through its public calls and compares the outcome as plain text. A collector
 * holding fixed lists is registered, Gather runs it, and the resulting families are rendered into
 * one string, so a single comparison covers order, names, labels and values. Failures are compared
 * by their whole message, which makes the wording and the order of errors part of what is tested.
 * The fixed collector describes nothing unless a test asks it to, and that lets bad descriptors
 * get past Register and reach the checks made while gathering.
 */
#include "metrics/metrics_registry.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>

namespace quellmark::metrics {
namespace {

// A collector that describes and emits fixed lists.
class FixedCollector : public Collector {
 public:
  FixedCollector(std::vector<Result<ConstGauge>> samples,
                 std::vector<std::shared_ptr<const Desc>> described = {})
      : samples_(std::move(samples)), described_(std::move(described)) {}

  void Describe(DescSink& sink) const override {
    for (const auto& desc : described_) sink.Send(desc);
  }
  void Collect(SampleSink& sink) const override {
    // Sends a copy of each sample. Gathering moves the label values out of what the sink holds, so
    // the stored list must stay intact for the next Collect, and concurrent calls only read it.
    for (const auto& sample : samples_) sink.Send(sample);
  }

 private:
  std::vector<Result<ConstGauge>> samples_;
  std::vector<std::shared_ptr<const Desc>> described_;
};

// One line per sample, "name{label=value,...} value", families in order.
std::string render(const std::vector<MetricFamily>& families) {
  std::string text;
  for (const MetricFamily& family : families) {
    for (const Sample& sample : family.samples) {
      text += family.name + '{';
      for (const LabelPair& label : sample.labels) {
        // Compares addresses, not contents, to find the first label, so the comma is right even if
        // two labels were equal.
        if (&label != &sample.labels.front()) text += ',';
        text += label.name + '=' + label.value;
      }
      // The cast drops any fraction and keeps the expected text short: 5.0 prints as "5", not
      // "5.000000". Tests that use this should stick to whole-number values.
      text += "} " + std::to_string(static_cast<int>(sample.value)) + '\n';
    }
  }
  return text;
}

Result<std::vector<MetricFamily>> gatherFrom(std::vector<Result<ConstGauge>> samples) {
  MetricsRegistry registry;
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot be
  // used in a function that returns one.
  EXPECT_TRUE(registry.Register(std::make_shared<FixedCollector>(std::move(samples))));
  return registry.Gather();
}

TEST(GatherTest, OrdersFamiliesByNameAndSamplesByLabelValuesInLabelNameOrder) {
  // Declared in the order (zone, app); gathered in the order (app, zone).
  const auto placed = NewDesc("placed", "where", {"zone", "app"});
  // Described below but given no sample, so it must not show up as an empty family; the size check
  // of 2 at the end covers this.
  const auto empty = NewDesc("empty", "never emitted", {"x"});
  const auto alone = NewDesc("alone", "no labels", {});
  MetricsRegistry registry;
  ASSERT_TRUE(registry.Register(std::make_shared<FixedCollector>(
      std::vector<Result<ConstGauge>>{
          NewConstGauge(placed, 1, {"a", "web"}),
          NewConstGauge(placed, 2, {"b", "db"}),
          NewConstGauge(placed, 3, {"a", "db"}),
          NewConstGauge(placed, 4, {"", "web"}),
      },
      std::vector{placed, empty})));
  // This collector does not describe "alone", yet its sample is gathered like the others.
  ASSERT_TRUE(registry.Register(std::make_shared<FixedCollector>(
      std::vector<Result<ConstGauge>>{NewConstGauge(alone, 5, {})})));

  const auto families = registry.Gather();
  ASSERT_TRUE(families) << families.error().message();
  // Sorting goes by app, then zone. Sample 3 (db, a) precedes 2 (db, b); then come the two web
  // samples, where the empty zone of sample 4 sorts before the "a" of sample 1. Comparing in
  // declared order, zone first, would put sample 4 at the front instead.
  EXPECT_EQ(render(*families),
            "alone{} 5\n"
            "placed{app=db,zone=a} 3\n"
            "placed{app=db,zone=b} 2\n"
            "placed{app=web,zone=} 4\n"
            "placed{app=web,zone=a} 1\n");
  ASSERT_EQ(families->size(), 2u);
  EXPECT_EQ((*families)[1].help, "where");
}

TEST(GatherTest, DifferentDescriptorsOfOneNameShareAFamily) {
  // Two separate objects with equal contents: grouping has to go by name, help and label names,
  // not by descriptor address.
  const auto first = NewDesc("shared", "help", {"k"});
  const auto second = NewDesc("shared", "help", {"k"});
  const auto families =
      gatherFrom({NewConstGauge(second, 2, {"b"}), NewConstGauge(first, 1, {"a"})});
  ASSERT_TRUE(families) << families.error().message();
  EXPECT_EQ(render(*families), "shared{k=a} 1\nshared{k=b} 2\n");
}

TEST(GatherTest, ReportsEveryErrorWithItsCount) {
  const auto desc = NewDesc("m", "help", {"k"});
  // Paired with desc using values "a" and "b", so sorting puts desc's sample first and the refused
  // one is predictably the one with "other help".
  const auto otherHelp = NewDesc("m", "other help", {"k"});
  // Has one label more than desc. Samples with fewer labels sort first, so desc's sample founds
  // the family and this one is reported.
  const auto otherLabels = NewDesc("m", "help", {"j", "k"});
  struct Case {
    const char* name;
    std::vector<Result<ConstGauge>> samples;
    std::string error;
  };
  // Samples made by NewConstGauge with a wrong count arrive as errors, while those built by hand
  // as ConstGauge reach the gathering checks themselves. In "two errors" the refused sample is
  // listed first because the sink records it during Collect, before sorting and grouping find the
  // duplicate.
  const Case cases[] = {
      {"refused sample",
       {NewConstGauge(desc, 1, {"a", "b"})},
       "1 error(s) occurred:\n* metric m has 1 label names, but 2 label values were given"},
      {"no descriptor",
       {ConstGauge{}},
       "1 error(s) occurred:\n* collected a sample without a descriptor"},
      {"invalid metric name",
       {NewConstGauge(NewDesc("9m", "", {}), 1, {})},
       "1 error(s) occurred:\n* metric name \"9m\" is not valid"},
      {"invalid label name",
       {NewConstGauge(NewDesc("m", "", {"a-b"}), 1, {"x"})},
       "1 error(s) occurred:\n* label name \"a-b\" of metric m is not valid"},
      {"reserved label name",
       {NewConstGauge(NewDesc("m", "", {"__name__"}), 1, {"x"})},
       "1 error(s) occurred:\n* label name \"__name__\" of metric m is not valid"},
      {"repeated label name",
       {NewConstGauge(NewDesc("m", "", {"k", "j", "k"}), 1, {"x", "y", "z"})},
       "1 error(s) occurred:\n* label name \"k\" of metric m is repeated"},
      {"label count of a hand-made sample",
       {ConstGauge{desc, 1, {}}},
       "1 error(s) occurred:\n* collected metric m has 0 label values for 1 label names"},
      {"label value not UTF-8",
       {ConstGauge{desc, 1, {"caf\xe9"}}},
       "1 error(s) occurred:\n* collected metric m{k=\"caf\\xe9\"} has a value of label k that is "
       "not valid UTF-8"},
      {"help differs",
       {NewConstGauge(desc, 1, {"a"}), NewConstGauge(otherHelp, 2, {"b"})},
       "1 error(s) occurred:\n* collected metric m{k=\"b\"} has help \"other help\", but other "
       "samples of that name have help \"help\""},
      {"label names differ",
       {NewConstGauge(desc, 1, {"a"}), NewConstGauge(otherLabels, 2, {"a", "b"})},
       "1 error(s) occurred:\n* collected metric m{j=\"a\",k=\"b\"} has the label names (j,k), "
       "but other samples of that name have (k)"},
      {"same name and label values",
       {NewConstGauge(desc, 1, {"a"}), NewConstGauge(desc, 2, {"a"})},
       "1 error(s) occurred:\n* collected metric m{k=\"a\"} was collected more than once"},
      {"two errors",
       {NewConstGauge(desc, 1, {}), NewConstGauge(desc, 2, {"a"}), NewConstGauge(desc, 3, {"a"})},
       "2 error(s) occurred:\n* metric m has 1 label names, but 0 label values were given\n"
       "* collected metric m{k=\"a\"} was collected more than once"},
  };
  for (const Case& c : cases) {
    // Every case gets a new registry and its own copy of the samples, so no case affects another.
    const auto families = gatherFrom(c.samples);
    // Must stop here on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(families) << c.name;
    EXPECT_EQ(families.error().message(), c.error) << c.name;
  }
}

TEST(GatherTest, ACollectorCanReportAnError) {
  // The overrides are private but still reachable, because the registry calls them through the
  // public interface of Collector.
  class Failing : public Collector {
    void Describe(DescSink&) const override {}
    void Collect(SampleSink& sink) const override { sink.ReportError(Error("source is gone")); }
  };
  MetricsRegistry registry;
  ASSERT_TRUE(registry.Register(std::make_shared<Failing>()));
  const auto families = registry.Gather();
  ASSERT_FALSE(families);
  EXPECT_EQ(families.error().message(), "1 error(s) occurred:\n* source is gone");
}

TEST(GatherTest, ConcurrentGatheringsSeeTheSameFamilies) {
  const auto desc = NewDesc("m", "help", {"k"});
  std::vector<Result<ConstGauge>> samples;
  // Emitted in numeric order but sorted as text, so "10" comes before "2" and each gathering has
  // real reordering to do.
  for (int i = 0; i < 100; ++i) samples.push_back(NewConstGauge(desc, i, {std::to_string(i)}));
  MetricsRegistry registry;
  ASSERT_TRUE(registry.Register(std::make_shared<FixedCollector>(std::move(samples))));
  // Gathered before any thread starts, as the reference for the concurrent runs.
  const std::string want = render(*registry.Gather());

  std::array<std::string, 4> seen;
  // Declared after the registry and the texts, so it is destroyed first: the threads are joined
  // before anything they refer to goes away.
  std::vector<std::jthread> threads;
  for (std::string& text : seen) {
    // Each thread writes only its own array element, so the texts need no lock.
    threads.emplace_back([&registry, &text] {
      // A failed gathering renders as the empty string, which differs from the expected text and
      // so fails the test.
      for (int i = 0; i < 50; ++i)
        text = render(registry.Gather().value_or(std::vector<MetricFamily>{}));
    });
  }
  // Destroying a jthread joins it, so all writes to the texts are finished before they are read
  // below.
  threads.clear();
  for (const std::string& text : seen) EXPECT_EQ(text, want);
}

TEST(NewConstGaugeTest, RefusesWhatCannotBeExposed) {
  const auto desc = NewDesc("m", "help", {"a", "b"});
  struct Case {
    std::shared_ptr<const Desc> desc;
    std::vector<std::string> values;
    std::string error;  // empty when the sample is made
  };
  // The bytes c3 a9 form one complete UTF-8 character, while ff can never occur in UTF-8. Values
  // pair with names by position, so the bad second value is reported for label b.
  const Case cases[] = {
      {desc, {"x", "caf\xc3\xa9"}, ""},
      {desc, {"x"}, "metric m has 2 label names, but 1 label values were given"},
      {desc, {"x", "y", "z"}, "metric m has 2 label names, but 3 label values were given"},
      {desc, {"x", "\xff"}, "the value \"\\xff\" of label b of metric m is not valid UTF-8"},
      {nullptr, {}, "a constant gauge needs a descriptor"},
  };
  for (const Case& c : cases) {
    const auto gauge = NewConstGauge(c.desc, 1, c.values);
    EXPECT_EQ(gauge ? "" : gauge.error().message(), c.error) << c.error;
  }
}

TEST(RegisterTest, ChecksDescribedDescriptorsOnly) {
  const auto good = NewDesc("good", "help", {"k"});
  MetricsRegistry registry;
  // Kept in a variable so that the very same object can be offered again in the cases below.
  const auto first =
      std::make_shared<FixedCollector>(std::vector<Result<ConstGauge>>{}, std::vector{good});
  ASSERT_TRUE(registry.Register(first));

  struct Case {
    const char* name;
    std::shared_ptr<Collector> collector;
    std::string error;  // empty when registered
  };
  // No samples are needed, as Register calls Describe but not Collect.
  const auto describing = [](std::vector<std::shared_ptr<const Desc>> descs) {
    return std::make_shared<FixedCollector>(std::vector<Result<ConstGauge>>{}, std::move(descs));
  };
  // The cases share one registry, so order matters. "again" also repeats the name "good", but the
  // collector check comes first and decides the message. "name twice" clashes within a single
  // call, before anything is stored. A refused collector leaves no names behind.
  const Case cases[] = {
      {"null", nullptr, "a null collector cannot be registered"},
      {"again", first, "the collector is already registered"},
      {"name taken", describing({NewDesc("good", "help", {"k"})}),
       "a descriptor named good is already registered"},
      {"name twice", describing({NewDesc("twice", "", {}), NewDesc("twice", "", {})}),
       "a descriptor named twice is already registered"},
      {"bad metric name", describing({NewDesc("a b", "", {})}), "metric name \"a b\" is not valid"},
      {"bad label name", describing({NewDesc("ok", "", {"1k"})}),
       "label name \"1k\" of metric ok is not valid"},
      {"repeated label name", describing({NewDesc("ok", "", {"k", "k"})}),
       "label name \"k\" of metric ok is repeated"},
      {"describes nothing", describing({}), ""},
      {"new name", describing({NewDesc("other", "", {"k"})}), ""},
  };
  for (const Case& c : cases) {
    const Status registered = registry.Register(c.collector);
    EXPECT_EQ(registered ? "" : registered.error().message(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace quellmark::metrics
