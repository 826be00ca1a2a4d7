#pragma once

namespace orvanta {

// Status of one named step of a long operation. done, failed and skipped count as finished.
enum class InstallProgressStepStatus { pending, running, done, failed, skipped };

}  // namespace orvanta
