#pragma once

// While this lives, a refusal's report runs at once on the thread that was refused: none is still running on
// a thread of its own after the test, and what it sends has reached the stand-in before the caller goes on.

#include <functional>

#include "acl.h"

namespace quillfen::testing {

struct InlineAclReports {
  acl::ReportStarter previous = acl::replace_report_starter([](std::function<void()> report) { report(); });
  ~InlineAclReports() { acl::replace_report_starter(std::move(previous)); }
};

}  // namespace quillfen::testing
