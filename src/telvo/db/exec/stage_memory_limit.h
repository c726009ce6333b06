// The budget of the stages that buffer results in memory (the blocking
// sort, the hashed AND, the de-duplicating OR): once what a stage holds is
// charged more than this many bytes, its next work answers FAILURE, with no
// member and no message, and every later work answers the same. Each stage
// says what it charges.
#pragma once

#include <cstdint>

namespace telvo {

// 32 MiB, not 32,000,000.
constexpr uint64_t kMaxStageMemoryUsageBytes = 33554432;

}  // namespace telvo
