#pragma once
// The batch's step records as Python values, built straight from the engine's
// structs: exactly what json.loads gives for their JSON text (the same keys in
// the same order at every depth, a float for every number written from a
// double, None for a non-finite one, ints, bools and None where the text has
// them), without writing or parsing the text.

#include <pybind11/pybind11.h>

#include <vector>

#include "evaluation/vec_env.hpp"
#include "protocol/observation.hpp"

namespace bindings {

namespace py = pybind11;

// The value of the batch JSON of `batch` (batch_step_json).
py::dict batch_step_value(const corvane::vec_env::BatchStep& batch);
// The value of reset_batch_json(observations).
py::dict reset_batch_value(const std::vector<talmoor_protocol::MarketObservation>& observations);

}  // namespace bindings
