/*
 * Exposes two leaderboard statistics, bootstrap_dsr_ci and paired_dsr_diff. Both take one or two
 * bands of per-seed return series, followed by the same five optional interval settings.
 * with_interval_params appends those settings, reached through the nested IntervalArgs member,
 * after each function's required bands, so both signatures end alike. Each call parses its
 * arguments, passes the trial count through kernel_trials along with the fixed cross-trial spread,
 * and returns the engine's result as JSON text. Any engine error is raised as InvalidArgument with
 * its text.
 */
#include "bindings/args.hpp"
#include "bindings/define.hpp"
#include "bindings/errors.hpp"
#include "bindings/params.hpp"
#include "bindings/registry.hpp"
#include "evaluation/leaderboard_ci.hpp"

namespace bindings {
namespace {

namespace lci = corvane::leaderboard_ci;

// The arguments both functions share after their seed bands, with their
// defaults.
struct IntervalArgs {
  // These values apply when a keyword is omitted: for example, 2000 resamples, alpha 0.05 and 252
  // periods per year.
  std::uint32_t n_trials = 0;
  std::uint64_t n_boot = 2000;
  std::uint64_t resample_seed = 1537679398;
  double alpha = 0.05;
  double periods_per_year = 252.0;
};

struct CiArgs {
  std::vector<std::vector<double>> per_seed_returns;
  IntervalArgs p;
};

struct DiffArgs {
  std::vector<std::vector<double>> a_per_seed_returns;
  std::vector<std::vector<double>> b_per_seed_returns;
  IntervalArgs p;
};

// bands is taken by value and returned extended, so the required parameters come first and the
// five interval settings follow in this fixed order.
template <class A>
std::vector<Param<A>> with_interval_params(std::vector<Param<A>> bands) {
  using I = IntervalArgs;
  // Each entry is copied out of the initializer list; optional<&A::p, &I::x> reaches the field x
  // inside the member p.
  for (Param<A> p : {optional<&A::p, &I::n_trials>("n_trials"),
                     optional<&A::p, &I::n_boot>("n_boot"),
                     optional<&A::p, &I::resample_seed>("resample_seed"),
                     optional<&A::p, &I::alpha>("alpha"),
                     optional<&A::p, &I::periods_per_year>("periods_per_year")}) {
    bands.push_back(p);
  }
  return bands;
}

const Signature<CiArgs>& ci_params() {
  static const Signature<CiArgs> s(
      "bootstrap_dsr_ci",
      with_interval_params<CiArgs>({required<&CiArgs::per_seed_returns>("per_seed_returns")}));
  return s;
}

const Signature<DiffArgs>& diff_params() {
  static const Signature<DiffArgs> s(
      "paired_dsr_diff",
      with_interval_params<DiffArgs>(
          {required<&DiffArgs::a_per_seed_returns>("a_per_seed_returns"),
           required<&DiffArgs::b_per_seed_returns>("b_per_seed_returns")}));
  return s;
}

py::object bootstrap_dsr_ci(const py::args& args, const py::kwargs& kwargs) {
  CiArgs a = ci_params().parse(args, kwargs);
  const IntervalArgs& p = a.p;
  // Here n_boot and resample_seed come before the spread, periods_per_year and alpha.
  auto ci = lci::bootstrap_dsr_ci(a.per_seed_returns, lci::kernel_trials(p.n_trials), p.n_boot,
                                  p.resample_seed, lci::kTrialsSrStdAnnualized,
                                  p.periods_per_year, p.alpha);
  return py::str(lci::to_json(value_or_raise(std::move(ci), ErrorCode::kInvalidArgument)));
}

py::object paired_dsr_diff(const py::args& args, const py::kwargs& kwargs) {
  DiffArgs a = diff_params().parse(args, kwargs);
  const IntervalArgs& p = a.p;
  // This engine call takes alpha before n_boot and resample_seed, so the shared IntervalArgs
  // fields are passed in a different order than in bootstrap_dsr_ci.
  auto diff = lci::paired_dsr_diff(a.a_per_seed_returns, a.b_per_seed_returns,
                                   lci::kernel_trials(p.n_trials), lci::kTrialsSrStdAnnualized,
                                   p.periods_per_year, p.alpha, p.n_boot, p.resample_seed);
  return py::str(lci::to_json(value_or_raise(std::move(diff), ErrorCode::kInvalidArgument)));
}

}  // namespace

void register_bootstrap_dsr_ci(py::module_& m) {
  def_function<&bootstrap_dsr_ci>(m, "bootstrap_dsr_ci", ci_params().text(),
            "A confidence interval on one entry's deflated Sharpe ratio over a band of "
            "held-out seeds, as compact JSON with the keys point, lo, hi, width, confidence "
            "and n_boot.\n\n"
            "`per_seed_returns` holds one per-bar return series per seed; whole seeds are "
            "resampled with replacement. The ratio is deflated for n_trials + 50 trials with "
            "an annual cross-trial spread of 0.5, so `point` matches score_run's "
            "deflated_sharpe at the same periods_per_year. Deterministic in resample_seed.");
}

void register_paired_dsr_diff(py::module_& m) {
  def_function<&paired_dsr_diff>(m, "paired_dsr_diff", diff_params().text(),
            "A paired bootstrap test of entry A against entry B scored on the same seed band, "
            "as compact JSON with the keys point_diff, lo, hi, p_value, confidence, "
            "significant, verdict and n_boot.\n\n"
            "Both entries are resampled with the same seed indices, so their covariance on a "
            "shared path is kept. verdict is \"a_better\" or \"b_better\" when the interval "
            "of the DSR difference excludes 0, else \"tied\".");
}

}  // namespace bindings
