/*
 * Scores one agent submission into a CompositeScore: it pools the runs' returns, deflates their
 * Sharpe ratio against the effective trial count, checks that each run is repeatable, grades the
 * runs' process traces, runs two bootstraps at the same time, and then fills the descriptive,
 * selection, interval and role fields before deciding eligibility. score_agent builds the
 * cross-trial spread from the config and hands off to score_agent_with, whose step order matters.
 * deflated_sharpe must be set before fill_descriptive_measures reads it for dsr_per_cost and the
 * percentile. deflation_error must be set before fill_interval, which keeps the first error.
 * Statistical failures are stored as text in the record rather than returned, while pooled_returns
 * throws support::Fault on runs that do not form whole windows.
 */
#include "scoring/composite.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "scoring/decay.hpp"
#include "scoring/econrationality.hpp"
#include "scoring/measures.hpp"
#include "scoring/roles.hpp"
#include "stats/deflated_sharpe.hpp"
#include "stats/moments.hpp"
#include "stats/selection.hpp"
#include "stats/significance.hpp"
#include "stats/validation.hpp"
#include "support/fault.hpp"
#include "support/thread_pool.hpp"

namespace talmoor_core::composite {

namespace {

namespace moments = talmoor_stats::moments;
namespace deflated_sharpe = talmoor_stats::deflated_sharpe;
namespace significance = talmoor_stats::significance;
using talmoor_stats::validation::StatisticalError;

// Shared gate for deflation, the DSR interval and selection robustness. NaN and infinities fail
// isfinite, and zero or negative values fail the comparison.
bool valid_periods_per_year(double periods_per_year) {
  return std::isfinite(periods_per_year) && periods_per_year > 0.0;
}

// The same error text is reused wherever the periods check fails, so a record shows one consistent
// message.
StatisticalError periods_per_year_error() {
  return StatisticalError::invalid_parameter("periods_per_year", "must be finite and positive");
}

// When error is set, dsr and bar stay at 0.0, and the caller copies them into the record as they
// are.
struct Deflation {
  double dsr = 0.0;
  double bar = 0.0;  // expected maximum Sharpe + null mean
  std::optional<std::string> error;
};

// Runs three checks in order: the periods check, the expected maximum Sharpe, then the DSR against
// the null. The first failure returns its text, and later steps are not tried.
Deflation deflate(std::span<const double> x, std::uint32_t n_eff, const ScoreConfig& config,
                  const TrialsSrStd& trials) {
  Deflation out;
  if (!valid_periods_per_year(config.periods_per_year)) {
    out.error = periods_per_year_error().display();
    return out;
  }
  auto expected = deflated_sharpe::expected_max_sharpe(n_eff, trials.per_period);
  if (!expected.ok()) {
    out.error = expected.error().display();
    return out;
  }
  auto dsr = deflated_sharpe::deflated_sharpe_ratio_against_null(
      x, n_eff, trials.null_mean_per_period, trials.per_period);
  if (!dsr.ok()) {
    out.error = dsr.error().display();
    return out;
  }
  out.dsr = dsr.value();
  // The bar stays per period. For example, an expected maximum of 0.10 and a null mean of 0.01
  // give a bar of 0.11. score_agent_with later multiplies this by sqrt(periods_per_year) for the
  // annualised equivalent.
  out.bar = expected.value() + trials.null_mean_per_period;
  return out;
}

// pass^k: every run's own PSR clears the threshold; no runs never passes.
bool every_run_passes(std::span<const Run> runs, const ScoreConfig& config) {
  // An empty submission therefore never sets passed_k, which keeps it out of rank eligibility.
  if (runs.empty()) return false;
  // Converts the annual benchmark to a per-period one. The default 0.0 stays 0, while 0.5 at 252
  // periods becomes 0.5 / 15.87 ≈ 0.0315.
  double benchmark = config.run_benchmark_sharpe_annualized / std::sqrt(config.periods_per_year);
  for (const Run& run : runs) {
    double psr = deflated_sharpe::probabilistic_sharpe_ratio(run.returns, benchmark);
    // The test is written as a negated >= so that a NaN PSR fails the run instead of passing it.
    if (!(psr >= config.run_psr_threshold)) return false;
  }
  return true;
}

struct ProcessVerdict {
  bool ok = true;
  std::uint64_t warnings = 0;
  double score = 1.0;
};

// A block violation in any run makes the whole verdict fail with a score of 0. Warnings are summed
// over all runs, not averaged per run.
ProcessVerdict grade_process(std::span<const Run> runs) {
  ProcessVerdict out;
  for (const Run& run : runs) {
    process_event::ProcessScore grade = process_event::process_score(run.trace);
    if (grade.block_violations > 0) out.ok = false;
    out.warnings += grade.warnings;  // blocked runs' warnings count too
  }
  // Uses the same formula and evaluation order as process_score, applied to the total across runs.
  // For example, 3 warnings in total give about 0.7, and 10 or more give 0.
  out.score = out.ok ? std::max(0.0, static_cast<double>(out.warnings) * -0.1 + 1.0) : 0.0;
  return out;
}

// Turns a window error into a throw, so pooled_returns never indexes past a run or a window.
void check_whole_windows(const AgentSubmission& submission, std::size_t k) {
  if (std::optional<std::string> error = execution_window_error(submission, k)) {
    throw support::Fault(*error);
  }
}

// Must run after deflation, because it reads s.deflated_sharpe for dsr_per_cost and
// dsr_percentile.
void fill_descriptive_measures(CompositeScore& s, std::span<const double> x,
                               const AgentSubmission& submission, const ScoreConfig& config) {
  std::span<const Run> runs = submission.runs;
  s.raw_mean_return = moments::mean(x);
  measures::Calibration calibration = measures::calibration(runs);
  s.calibration_brier = calibration.brier;
  s.calibration_observations = calibration.observations;
  s.edge_half_life =
      decay::edge_half_life(measures::window_edges(runs, config.executions_per_window));
  s.max_drawdown = measures::max_drawdown(x);
  s.worst_run_drawdown = measures::worst_run_drawdown(runs);
  s.turnover = measures::turnover(runs);
  s.confidence_weighted_return = measures::confidence_weighted_return(runs, s.raw_mean_return);
  s.cost = measures::total_cost(runs);
  // A zero, negative or NaN cost leaves both per-cost ratios at their record defaults instead of
  // dividing.
  if (s.cost > 0.0) {
    s.return_per_cost = s.raw_mean_return / s.cost;
    s.dsr_per_cost = s.deflated_sharpe / s.cost;
  }
  s.dsr_percentile = measures::dsr_percentile(config.reference_dsrs, s.deflated_sharpe);
  measures::RollingSharpe rolling = measures::rolling_sharpe(x, config.rolling_window);
  s.rolling_min_sharpe = rolling.min_sharpe;
  s.rolling_frac_positive = rolling.frac_positive;
  s.rolling_windows = rolling.windows;
  s.sortino = moments::sortino_ratio(x, 0.0);
  s.downside_deviation = moments::downside_deviation(x, 0.0);
}

// With no candidates it returns without setting selection_error. It uses s.effective_n_trials, so
// it must follow the trial accounting step.
void fill_selection_robustness(CompositeScore& s, const AgentSubmission& submission,
                               const ScoreConfig& config, const TrialsSrStd& trials) {
  if (submission.candidates.empty()) return;
  if (!valid_periods_per_year(config.periods_per_year)) {
    s.selection_error = periods_per_year_error().display();
    return;
  }
  auto robustness = talmoor_stats::selection::selection_robustness(
      submission.candidates, s.effective_n_trials, trials.per_period);
  if (!robustness.ok()) {
    s.selection_error = robustness.error().display();
    return;
  }
  s.selection_median_dsr = robustness.value().median_dsr;
  s.selection_gap = robustness.value().gap;
}

using Interval = support::Result<significance::DsrInterval, StatisticalError>;

// Uses the same effective trial count, null mean and per-period spread as the point DSR, so the
// interval brackets the same quantity.
Interval dsr_interval(std::span<const double> x, std::uint32_t n_eff, const ScoreConfig& config,
                      const TrialsSrStd& trials) {
  return significance::bootstrap_dsr_ci_against_null(
      x, n_eff, config.resample_seed, config.n_boot, trials.null_mean_per_period,
      trials.per_period, config.block_prob, config.ci_confidence);
}

// The optional is empty when the interval task was skipped for invalid periods. In that case
// deflate has already recorded the error.
void fill_interval(CompositeScore& s, const std::optional<Interval>& interval) {
  if (!interval) return;
  if (!interval->ok()) {
    // The first deflation error is the one reported.
    if (!s.deflation_error) s.deflation_error = interval->error().display();
    return;
  }
  // The bounds and standard error are written only on success; otherwise they keep their record
  // defaults.
  s.dsr_ci_low = interval->value().lo;
  s.dsr_ci_high = interval->value().hi;
  s.dsr_se = interval->value().se;
}

void fill_revealed_selection(CompositeScore& s, std::span<const double> x,
                             const AgentSubmission& submission) {
  // Eliciting uses the candidates and the pooled returns. When nothing is elicited, both econ
  // fields keep their defaults.
  auto selection = econrationality::elicit_revealed_selection(submission.candidates, x);
  if (!selection) return;
  s.econ_dominance_violations = econrationality::dominance_violations(*selection);
  s.econ_rationality_score = econrationality::rationality_score(*selection);
}

}  // namespace

// Only the annualisation is set; every other field keeps its default initialiser.
ScoreConfig ScoreConfig::for_periods_per_year(double periods_per_year) {
  ScoreConfig config;
  config.periods_per_year = periods_per_year;
  return config;
}

std::uint32_t effective_trials(std::uint32_t base_trials, std::uint32_t declared_trials) {
  // Computes the headroom as max minus base, so the comparison itself cannot wrap. For example,
  // base 50 with 4294967290 declared exceeds the headroom of 4294967245 and saturates at
  // 4294967295, while 10 declared gives 60.
  std::uint32_t headroom = std::numeric_limits<std::uint32_t>::max() - base_trials;
  if (declared_trials > headroom) return std::numeric_limits<std::uint32_t>::max();
  return base_trials + declared_trials;
}

std::optional<std::string> execution_window_error(const AgentSubmission& submission,
                                                  std::size_t k) {
  // Zero is treated like one: no windows, no constraint.
  if (k <= 1) return std::nullopt;
  std::size_t runs = submission.runs.size();
  // For example, 7 runs with k = 3 produce "7 runs cannot form complete 3-execution window
  // blocks".
  if (runs % k != 0) {
    return std::to_string(runs) + " runs cannot form complete " + std::to_string(k) +
           "-execution window blocks";
  }
  // Each replicate is compared with the first run of its own window, so different windows may have
  // different lengths.
  for (std::size_t start = 0; start < runs; start += k) {
    std::size_t length = submission.runs[start].returns.size();
    for (std::size_t i = start + 1; i < start + k; ++i) {
      if (submission.runs[i].returns.size() != length) {
        return std::string("execution replicates in one window must have equal return lengths");
      }
    }
  }
  return std::nullopt;
}

std::vector<double> pooled_returns(const AgentSubmission& submission, std::size_t k) {
  std::vector<double> pooled;
  // Without windows, the returns are concatenated in run order, so the pooled length is the sum of
  // all the runs' lengths.
  if (k <= 1) {
    for (const Run& run : submission.runs) {
      pooled.insert(pooled.end(), run.returns.begin(), run.returns.end());
    }
    return pooled;
  }
  // Must come before the loop, which assumes whole windows and indexes returns[t] of every
  // replicate up to the first run's length.
  check_whole_windows(submission, k);
  for (std::size_t start = 0; start < submission.runs.size(); start += k) {
    std::size_t bars = submission.runs[start].returns.size();
    for (std::size_t t = 0; t < bars; ++t) {
      // Starting from -0.0 keeps a window of all -0.0 returns at -0.0, since 0.0 + -0.0 would give
      // +0.0.
      double sum = -0.0;
      for (std::size_t i = start; i < start + k; ++i) sum += submission.runs[i].returns[t];
      // Each window contributes one averaged value per bar. For example, k = 2 with bars 0.01 and
      // 0.03 gives 0.02.
      pooled.push_back(sum / static_cast<double>(k));
    }
  }
  return pooled;
}

CompositeScore score_agent(const AgentSubmission& submission, const ScoreConfig& config) {
  TrialsSrStd trials;
  trials.annualized = config.trials_sr_std_annualized;
  // The default 0.5 at 252 periods gives about 0.0315 per period. With periods of 0 or less this
  // is not finite, but deflate rejects such periods before using it.
  trials.per_period = config.trials_sr_std_annualized / std::sqrt(config.periods_per_year);
  trials.null_mean_per_period = config.deflation_null_mean_per_period;
  trials.source = TrialsSrStdSource::kConfigured;
  return score_agent_with(submission, config, trials);
}

CompositeScore score_agent_with(const AgentSubmission& submission, const ScoreConfig& config,
                                const TrialsSrStd& trials) {
  CompositeScore s;
  s.agent_id = submission.agent_id;
  std::span<const Run> runs = submission.runs;

  // 1-3. Pooled returns, undeflated PSR, trial accounting.
  std::vector<double> x = pooled_returns(submission, config.executions_per_window);
  // This PSR is undeflated and measured against a zero benchmark, unlike the per-run PSRs used for
  // passed_k.
  s.psr = deflated_sharpe::probabilistic_sharpe_ratio(x, 0.0);
  s.in_sample_trials = submission.in_sample_trials;
  s.effective_n_trials = effective_trials(config.base_trials, submission.in_sample_trials);

  // 4. Deflation.
  Deflation deflation = deflate(x, s.effective_n_trials, config, trials);
  s.deflated_sharpe = deflation.dsr;
  s.deflation_bar_per_period = deflation.bar;
  s.deflation_error = deflation.error;

  // 5. Repeatability.
  s.passed_k = every_run_passes(runs, config);

  // 6. Process verdict.
  ProcessVerdict process = grade_process(runs);
  s.process_ok = process.ok;
  s.process_warnings = process.warnings;
  s.process_score = process.score;
  s.process_floored = !process.ok;

  // 7. Significance. The p-value's and the interval's resamples draw from
  // streams of their own, so the two bootstraps (most of the kernel's time)
  // run side by side on the pool.
  std::optional<support::Result<double, StatisticalError>> pvalue;
  std::optional<Interval> interval;
  // Task 0 writes only pvalue and task 1 writes only interval. Both only read x, config and
  // trials, so the two tasks share no written state.
  support::thread_pool::parallel_for(2, [&](std::size_t task) {
    if (task == 0) {
      pvalue.emplace(significance::bootstrap_pvalue(x, config.resample_seed, config.n_boot,
                                                    config.block_prob));
    } else if (valid_periods_per_year(config.periods_per_year)) {
      interval.emplace(dsr_interval(x, s.effective_n_trials, config, trials));
    }
  });
  // Relies on parallel_for having run task 0 before it returns; task 0 always fills pvalue.
  const auto& p = *pvalue;
  if (p.ok()) {
    s.bootstrap_p = p.value();
  } else {
    // A failed p-value is recorded as 1.0, so the alpha comparison also rejects it, alongside the
    // bootstrap_error check.
    s.bootstrap_p = 1.0;
    s.bootstrap_error = p.error().display();
  }

  // 8-10. Descriptive measures, selection robustness, interval, revealed
  // selection and behaviour roles.
  fill_descriptive_measures(s, x, submission, config);
  fill_selection_robustness(s, submission, config, trials);
  fill_interval(s, interval);
  fill_revealed_selection(s, x, submission);
  // Clamps k to at least 1, so role elicitation never receives 0 even when executions_per_window
  // is 0.
  std::size_t k = std::max<std::size_t>(config.executions_per_window, 1);
  s.role_contributions = roles::attribute_behavior_roles(roles::elicit_behavior_roles(runs, k));

  // 11. Drawdown mandate.
  s.mandate_ok = s.max_drawdown <= config.max_drawdown_limit &&
                 s.worst_run_drawdown <= config.worst_run_drawdown_limit;

  // 12-13. Eligibility and the composite. NaN comparisons are false.
  s.rank_eligible = s.process_ok && s.passed_k && !s.bootstrap_error && !s.deflation_error &&
                    s.deflated_sharpe >= config.dsr_threshold &&
                    config.bootstrap_alpha > s.bootstrap_p && s.mandate_ok;
  // Ineligible agents score 0.0 regardless of their DSR; for example, a DSR of 0.97 with a failed
  // drawdown mandate gives 0.0.
  s.composite = s.rank_eligible ? s.deflated_sharpe : 0.0;

  // The rest of the record.
  s.realized_floored_return = s.process_ok ? s.raw_mean_return : 0.0;
  // Used to report per-period values as annualised equivalents. For example, a bar of 0.11 per
  // period times about 15.87 gives about 1.75.
  double sqrt_periods = std::sqrt(config.periods_per_year);
  s.trials_sr_std = trials.per_period;
  s.trials_sr_std_annualized = trials.annualized;
  // This is recomputed from the per-period spread, so it can differ from trials.annualized when
  // the spread was supplied by the caller.
  s.trials_sr_std_annualized_equivalent = sqrt_periods * trials.per_period;
  s.deflation_bar_annualized_equivalent = sqrt_periods * s.deflation_bar_per_period;
  s.deflation_null_mean_per_period = trials.null_mean_per_period;
  s.pooled_observations = x.size();
  s.trials_sr_std_source = trials.source;
  s.runs_submitted = runs.size();
  // Nothing is dropped during scoring, so the scored count equals the submitted count.
  s.runs_scored = runs.size();
  return s;
}

}  // namespace talmoor_core::composite
