#pragma once
// The old name of the parallel-for, kept only while the encoder still spells it this way;
// common's WorkerPool is the job queue, and new code names this one ParallelFor.

#include "quarry/core/parallel_for.h"

namespace quarry {

using WorkerPool = ParallelFor;

}  // namespace quarry
