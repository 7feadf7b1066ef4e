#pragma once

// How long the simulated radio takes to answer a Low Energy connection request
// or a Classic RFCOMM open request, in virtual seconds. Running the clock this
// long after a request lets its answer and everything it sets off arrive.
inline constexpr double kSimOutcomeSeconds = 0.001;
