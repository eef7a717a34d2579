// The certificate families written straight from the metric state's times: the same
// bytes as gathering their samples and writing the families, without a sample made per
// certificate. Thousands of certificates make a scrape after a probe cost what writing
// their lines costs, not what copying, checking and sorting their labels would.
#ifndef QUELLMARK_METRICS_CERT_EXPOSITION_H_
#define QUELLMARK_METRICS_CERT_EXPOSITION_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/exposition_format.h"
#include "metrics/metric_state.h"

namespace quellmark::metrics {

enum class CertTime { kNotAfter, kNotBefore };

// The samples of the two families over one pair of time maps, whose keys are the
// certificates' label values. Each certificate's labels are written once, in one
// format, and serve both families. Holds the maps it was given: they must outlive it.
class CertSamples {
 public:
  // REQUIRES: `format` is Format::kText or Format::kProtoDelimited; `label_names[i]`
  // names the i-th value of every key; the values are valid UTF-8 and the names valid
  // label names, as the state makes them.
  CertSamples(Format format, std::span<const std::string> label_names, const CertTimes& not_after,
              const CertTimes& not_before);

  // How many bytes AppendFamily appends at most: reserved once for every family, a
  // large body is written without growing and copying it.
  std::size_t FamilyRoom(std::string_view name, std::string_view help, CertTime time) const;

  // Appends the family named `name` over the times of `time`, help and type first, its
  // samples ordered as gathering orders them: by label values in label-name order. A
  // family without samples is left out, as gathering leaves it out.
  void AppendFamily(std::string& out, std::string_view name, std::string_view help,
                    CertTime time) const;

 private:
  struct Certificate {
    const double* not_after;   // null when the certificate has no such time
    const double* not_before;  // likewise
  };

  const double* value(const Certificate& certificate, CertTime time) const {
    return time == CertTime::kNotAfter ? certificate.not_after : certificate.not_before;
  }
  std::string_view labels(std::size_t i) const {
    return std::string_view(labels_).substr(labels_at_[i], labels_at_[i + 1] - labels_at_[i]);
  }

  Format format_;
  std::vector<Certificate> certificates_;  // in exposition order
  std::string labels_;                     // every certificate's labels, one after another
  std::vector<std::uint32_t> labels_at_;   // where certificate i's labels start; one more
};

}  // namespace quellmark::metrics

#endif  // QUELLMARK_METRICS_CERT_EXPOSITION_H_
