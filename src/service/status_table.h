// The per-target mode's landing page table: every swept target with its outcome, the
// common name of its certificate, the days left to the end of the first of its
// certificates to end, and a link to the story of a probe of it.
#ifndef QUELLMARK_SERVICE_STATUS_TABLE_H_
#define QUELLMARK_SERVICE_STATUS_TABLE_H_

#include <ctime>
#include <string>
#include <vector>

#include "metrics/target_status.h"

namespace quellmark::service {

// The table as HTML, in the order of `statuses`, every value escaped; `now` is the
// time the days left count from.
std::string RenderStatusTable(const std::vector<metrics::TargetStatus>& statuses, std::time_t now);

}  // namespace quellmark::service

#endif  // QUELLMARK_SERVICE_STATUS_TABLE_H_
