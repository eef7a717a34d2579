// The metrics registry: collectors produce constant gauge samples, and gathering turns
// them into sorted, checked metric families for the exposition writers.
#ifndef QUELLMARK_METRICS_METRICS_REGISTRY_H_
#define QUELLMARK_METRICS_METRICS_REGISTRY_H_

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "metrics/metric_family.h"

namespace quellmark::metrics {

// What a metric is: its fully-qualified name, its help text and the names of the labels
// whose values each sample supplies. Immutable once made, so one descriptor is shared
// by every sample made from it.
class Desc {
 public:
  Desc(std::string fq_name, std::string help, std::vector<std::string> variable_labels)
      : fq_name_(std::move(fq_name)),
        help_(std::move(help)),
        variable_labels_(std::move(variable_labels)) {}

  const std::string& fq_name() const { return fq_name_; }
  const std::string& help() const { return help_; }
  const std::vector<std::string>& variable_labels() const { return variable_labels_; }

 private:
  std::string fq_name_;
  std::string help_;
  std::vector<std::string> variable_labels_;
};

// Names are not checked here: a described descriptor is checked when its collector is
// registered, and every sample is checked when gathered.
std::shared_ptr<const Desc> NewDesc(std::string fq_name, std::string help,
                                    std::vector<std::string> variable_labels);

// One gauge sample with a fixed value. `label_values[i]` belongs to
// `desc->variable_labels()[i]`. Build it with NewConstGauge; one built by hand is
// still checked when gathered.
struct ConstGauge {
  std::shared_ptr<const Desc> desc;
  double value = 0;
  std::vector<std::string> label_values;
};

// Fails when `desc` is null, when the number of label values differs from the number
// of the descriptor's label names, or when a label value is not valid UTF-8.
Result<ConstGauge> NewConstGauge(std::shared_ptr<const Desc> desc, double value,
                                 std::vector<std::string> label_values);

// Receives the descriptors a collector announces. Not safe for concurrent use.
class DescSink {
 public:
  void Send(std::shared_ptr<const Desc> desc) { descs_.push_back(std::move(desc)); }

  const std::vector<std::shared_ptr<const Desc>>& descs() const { return descs_; }

 private:
  std::vector<std::shared_ptr<const Desc>> descs_;
};

// Receives the samples of one gathering, and the errors that stand in for samples a
// collector could not make. Any error fails the gathering; the process goes on.
// Not safe for concurrent use: a collector sends from the thread that calls Collect.
class SampleSink {
 public:
  // A refused sample (an error) counts as a gathering error, so a collector can hand
  // over what NewConstGauge returned without looking at it.
  void Send(Result<ConstGauge> sample);
  void ReportError(Error error) { errors_.push_back(std::move(error)); }

  const std::vector<ConstGauge>& samples() const { return samples_; }
  const std::vector<Error>& errors() const { return errors_; }

 private:
  friend class MetricsRegistry;

  std::vector<ConstGauge> samples_;
  std::vector<Error> errors_;
};

// A source of samples. Gathering may call Collect from several threads at once, so
// Collect must be safe to run concurrently with itself.
class Collector {
 public:
  virtual ~Collector() = default;

  // Announces the descriptors of the samples Collect may send. A collector that
  // announces none is accepted unchecked at registration; its samples are still
  // checked when gathered.
  virtual void Describe(DescSink& sink) const = 0;
  virtual void Collect(SampleSink& sink) const = 0;
};

// Holds collectors and gathers from them. Register and Gather are safe from any thread;
// any number of Gather calls may run at once. Collectors are meant to be registered
// during set-up and stay registered for the life of the registry.
class MetricsRegistry {
 public:
  // Fails for a null collector, one already registered, and a described descriptor
  // with an invalid metric or label name, a repeated label name, or a name that an
  // earlier descriptor already has.
  Status Register(std::shared_ptr<Collector> collector);

  // Collects from every collector and returns the families ordered by name, each with
  // its samples ordered by label values (compared label by label in label-name order);
  // a family without samples is absent. Fails with "<n> error(s) occurred:" and one
  // "\n* <error>" line per error when a collector reported an error, or a sample has an
  // invalid name, label name or label value, a help text or label names unlike other
  // samples of its name, or the same name and label values as another sample.
  Result<std::vector<MetricFamily>> Gather() const;

 private:
  mutable std::shared_mutex mu_;
  // Guarded by mu_.
  std::vector<std::shared_ptr<Collector>> collectors_;
  std::unordered_set<std::string> described_names_;
};

}  // namespace quellmark::metrics

#endif  // QUELLMARK_METRICS_METRICS_REGISTRY_H_
