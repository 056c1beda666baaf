/*
 * Builds a batch of independent trading environments ("lanes") and steps them together. Each lane
 * has its own scenario seed and its own pending-reset byte. The builders check their arguments in
 * a fixed order and return a VecTradingEnv with its autoreset mode set. Both step paths run
 * step_lane for each lane on the thread pool. step_batch gathers the outcomes into a structure of
 * arrays. step_batch_json has each worker write its lane's JSON fragments into the reused
 * fragments_ member, then wraps them in a BatchJson view, which walks one column table to count
 * bytes and again to copy them.
 */
#include "evaluation/vec_env.hpp"

#include <array>
#include <cstring>
#include <iterator>
#include <memory>

#include "support/fault.hpp"
#include "support/float_text.hpp"
#include "support/json_record.hpp"
#include "support/json_writer.hpp"
#include "support/thread_pool.hpp"

namespace corvane::vec_env {
namespace {

using env_config::CodedError;
using support::KeyOrder;
using talmoor_protocol::Decision;
using talmoor_protocol::MarketObservation;
using talmoor_sim::env::StepInfo;
using talmoor_sim::env::TradingEnv;

// Indexed by AutoresetMode's underlying value: the order must match kNextStep=0, kSameStep=1,
// kDisabled=2, since parsing casts the index to the enum and labelling indexes by the enum.
constexpr std::array<std::string_view, 3> kModeLabels = {"next_step", "same_step", "disabled"};

CodedError invalid_argument(std::string message) {
  return support::coded(support::ErrorCode::kInvalidArgument, std::move(message));
}

// ORs every byte together, so one byte with the high bit set makes the result at least 0x80. For
// example, the two bytes 0xC3 0xA9 give false. An empty text gives 0, which counts as ASCII.
bool is_ascii(std::string_view text) {
  unsigned char any = 0;
  for (char c : text) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

// Each text is rewritten in place, so a lane's strings keep their storage
// from step to step: a step allocates none of them, and none is freed by a
// thread other than the one that wrote it.
void write_observation_text(std::string& out, const MarketObservation& obs) {
  out.clear();
  support::JsonWriter w(out);
  // Sorted keys keep every nested object in ascending byte order, matching the column order of the
  // batch object.
  talmoor_protocol::write_observation(w, obs, KeyOrder::kSorted);
}

void write_info_text(std::string& out, const StepInfo& info) {
  out.clear();
  support::JsonWriter w(out);
  talmoor_sim::env::write_step_info(w, info, KeyOrder::kSorted);
}

// Fills every field of a lane's fragments. An absent final is written as the literal null, so each
// column element is always a complete JSON value.
void write_fragments(LaneFragments& f, const MarketObservation& observation, const StepInfo& info,
                     const std::optional<MarketObservation>& final_obs,
                     const std::optional<StepInfo>& final_info, double reward, bool terminated,
                     bool truncated, bool first) {
  write_observation_text(f.observation, observation);
  write_info_text(f.info, info);
  if (final_obs) {
    write_observation_text(f.final_obs, *final_obs);
  } else {
    f.final_obs = "null";
  }
  if (final_info) {
    write_info_text(f.final_info, *final_info);
  } else {
    f.final_info = "null";
  }
  // append_json_number appends, so the old reward text must be cleared first.
  f.reward.clear();
  support::append_json_number(f.reward, reward);
  f.terminated = terminated;
  f.truncated = truncated;
  f.first = first;
  // Only the four record texts are checked. The reward text and the boolean literals are not
  // checked.
  f.ascii = is_ascii(f.observation) && is_ascii(f.info) && is_ascii(f.final_obs) &&
            is_ascii(f.final_info);
}

// Unpacks a LaneOutcome; step_batch_json calls this on the worker that stepped the lane.
void write_fragments(LaneFragments& f, const LaneOutcome& o) {
  write_fragments(f, o.observation, o.info, o.final_obs, o.final_info, o.reward, o.terminated,
                  o.truncated, o.first);
}

// One array of the batch JSON: its key (with what comes before it) and each
// lane's element.
struct Column {
  // Carries the opening brace for the first column and the comma before each later key, so heads
  // and arrays concatenate with nothing in between.
  std::string_view head;
  // Returns a view into the lane's own strings, or a literal for the booleans, so no lane text is
  // copied while counting or emitting.
  std::string_view (*piece)(const LaneFragments&);
};

// Views of string literals have static storage, so the pieces stay valid after the lambda returns.
std::string_view boolean_text(bool b) { return b ? "true" : "false"; }

// In ascending byte order of the keys; "n" (not an array) goes before
// "observations".
constexpr Column kColumns[] = {
    {"{\"final_info\":[", [](const LaneFragments& f) -> std::string_view { return f.final_info; }},
    {",\"final_obs\":[", [](const LaneFragments& f) -> std::string_view { return f.final_obs; }},
    {",\"first\":[", [](const LaneFragments& f) { return boolean_text(f.first); }},
    {",\"infos\":[", [](const LaneFragments& f) -> std::string_view { return f.info; }},
    {",\"observations\":[",
     [](const LaneFragments& f) -> std::string_view { return f.observation; }},
    {",\"rewards\":[", [](const LaneFragments& f) -> std::string_view { return f.reward; }},
    {",\"terminated\":[", [](const LaneFragments& f) { return boolean_text(f.terminated); }},
    {",\"truncated\":[", [](const LaneFragments& f) { return boolean_text(f.truncated); }},
};
// Index of the observations column. emit writes the n member just before it, because infos < n <
// observations in byte order.
constexpr std::size_t kColumnAfterN = 4;
constexpr std::size_t kColumnCount = std::size(kColumns);

}  // namespace

// The batch JSON as the sequence of its pieces, in order: literal text, and
// each lane's element of each column (with the comma before it).
template <class Literal, class Element>
void BatchJson::emit(Literal&& literal, Element&& element) const {
  // The element callback receives the lane index so that it can put a comma before every element
  // but the first. Example: two lanes with first = true, false give ,"first":[true,false].
  for (std::size_t c = 0; c < kColumnCount; ++c) {
    if (c == kColumnAfterN) {
      literal(",\"n\":");
      literal(n_text_);
    }
    literal(kColumns[c].head);
    // With zero lanes, every array is empty ([]) and n is written as 0.
    for (std::size_t i = 0; i < lanes_.size(); ++i) {
      element(i, kColumns[c].piece(lanes_[i]));
    }
    literal("]");
  }
  literal("}");
}

// The first pass only counts bytes. For example, three lanes whose pieces are 4, 5 and 4 bytes
// long add 4+5+4 plus 2 commas, 15 bytes, besides the head and the closing bracket. lanes_ is a
// reference, so the vector passed in must outlive this object.
BatchJson::BatchJson(const std::vector<LaneFragments>& lanes)
    : lanes_(lanes), n_text_(std::to_string(lanes_.size())) {
  emit([&](std::string_view text) { size_ += text.size(); },
       [&](std::size_t i, std::string_view piece) {
         size_ += piece.size() + (i != 0 ? 1 : 0);
       });
  // The batch is ASCII only if every lane is; with no lanes it stays true. The heads and n_text_
  // are plain ASCII themselves.
  for (const LaneFragments& f : lanes_) ascii_ = ascii_ && f.ascii;
}

// Uses the same emit order and comma rule as the counting pass, so it writes exactly size_ bytes
// while the fragments are unchanged. No terminator is written, and out must have room for size()
// bytes.
void BatchJson::write_to(char* out) const {
  emit(
      [&](std::string_view text) {
        std::memcpy(out, text.data(), text.size());
        out += text.size();
      },
      [&](std::size_t i, std::string_view piece) {
        if (i != 0) *out++ = ',';
        std::memcpy(out, piece.data(), piece.size());
        out += piece.size();
      });
}

std::string BatchJson::str() const {
  std::string out;
  // The counted size is reserved up front, so the text is built with one allocation.
  out.reserve(size_);
  emit([&](std::string_view text) { out += text; },
       [&](std::size_t i, std::string_view piece) {
         if (i != 0) out += ',';
         out += piece;
       });
  return out;
}

namespace {

struct Window {
  std::size_t start;
  std::size_t end;
};

// A window is formed when either bound is given; the missing bound is 0 or
// n_days. Without one, every lane spans its whole data set, which must then
// have at least one bar: a lane over an empty calendar could not be stepped.
support::Result<std::optional<Window>, CodedError> synthetic_window(const VecEnvArgs& args) {
  // With no bound given, an empty calendar is refused with the error that check_window produces
  // for a zero-length window over zero days. Otherwise no window is formed.
  if (!args.window_start && !args.window_end) {
    if (args.n_days == 0) {
      auto checked = env_config::check_window(0, 0, 0);
      return support::err(std::move(checked.error()));
    }
    return std::optional<Window>();
  }
  // Example: with n_days 120, a start of 20 alone gives {20, 120}, and an end of 50 alone gives
  // {0, 50}.
  Window window{args.window_start.value_or(0), args.window_end.value_or(args.n_days)};
  auto checked = env_config::check_window(window.start, window.end, args.n_days);
  if (!checked) return support::err(std::move(checked.error()));
  return std::optional<Window>(window);
}

}  // namespace

// Linear, exact, case-sensitive match against kModeLabels; the matching index becomes the enum
// value.
support::Result<AutoresetMode, std::string> parse_autoreset_mode(std::string_view label) {
  for (std::size_t i = 0; i < kModeLabels.size(); ++i) {
    if (label == kModeLabels[i]) return static_cast<AutoresetMode>(i);
  }
  return support::err("unknown autoreset_mode " + support::quote_label(label) +
                      " (expected next_step | same_step | disabled)");
}

std::string_view autoreset_mode_label(AutoresetMode mode) {
  // Performs no range check, so mode must be one of the three enumerators.
  return kModeLabels[static_cast<std::size_t>(mode)];
}

// Copies the scenario settings into a spec and generates the lane's data set from seed. With no
// window, the lane spans every date of that data set. With no exec_seed, the scenario seed also
// seeds execution: seed 7 gives execution seed 7.
TradingEnv LaneConfig::build() const {
  scenario_gen::ScenarioSpec spec;
  spec.n_symbols = n_symbols;
  spec.n_days = n_days;
  spec.vol_clustering = vol_clustering;
  spec.jump_burst_probability = jump_burst_probability;
  spec.jump_burst_persistence = jump_burst_persistence;
  spec.jump_burst_size = jump_burst_size;
  spec.distribution_mode = distribution_mode;
  talmoor_sim::data::Dataset dataset = env_config::build_dataset(spec, seed);
  auto [start, end] = window.value_or(std::pair<std::size_t, std::size_t>(0, dataset.dates.size()));
  return TradingEnv(std::move(dataset), start, end, costs, exec_seed.value_or(seed));
}

// pending_reset_ is sized from envs_ after the move. This works because envs_ is declared before
// pending_reset_ and is therefore initialized first.
VecTradingEnv::VecTradingEnv(std::vector<TradingEnv> envs, std::vector<std::uint64_t> seeds)
    : envs_(std::move(envs)), scenario_seeds_(std::move(seeds)), pending_reset_(envs_.size(), 0) {}

// A copy of the configs is kept so that reseed_lanes can rebuild a lane with a new scenario seed.
// Each lane's scenario seed is its config's seed.
VecTradingEnv VecTradingEnv::from_configs(const std::vector<LaneConfig>& configs) {
  std::vector<TradingEnv> envs;
  std::vector<std::uint64_t> seeds;
  envs.reserve(configs.size());
  seeds.reserve(configs.size());
  for (const LaneConfig& config : configs) {
    envs.push_back(config.build());
    seeds.push_back(config.seed);
  }
  VecTradingEnv vec(std::move(envs), std::move(seeds));
  vec.configs_ = configs;
  return vec;
}

// Length mismatch throws. configs_ stays empty, so reseeding these lanes keeps their data sets.
VecTradingEnv VecTradingEnv::from_envs(std::vector<TradingEnv> envs,
                                       std::vector<std::uint64_t> seeds) {
  if (envs.size() != seeds.size()) {
    throw support::Fault("VecTradingEnv::from_envs needs one seed per environment");
  }
  return VecTradingEnv(std::move(envs), std::move(seeds));
}

void VecTradingEnv::check_decision_count(std::size_t n) const {
  if (n != envs_.size()) {
    throw support::Fault("step_batch needs exactly one decision per lane: expected " +
                         std::to_string(envs_.size()) + ", got " + std::to_string(n));
  }
}

// Runs one lane's step under the current autoreset mode. It touches only envs_[i] and
// pending_reset_[i], which is what lets lanes run concurrently.
LaneOutcome VecTradingEnv::step_lane(std::size_t i, const Decision& decision) {
  TradingEnv& env = envs_[i];
  LaneOutcome out;
  // A pending reset consumes this step: the decision is ignored, the reward stays 0 and neither
  // flag is set. The info is default apart from its nav, which is taken from the fresh
  // observation's cash.
  if (mode_ == AutoresetMode::kNextStep && pending_reset_[i]) {
    pending_reset_[i] = 0;
    out.observation = env.reset();
    out.info.nav = out.observation.cash;
    out.first = true;
    return out;
  }
  talmoor_sim::env::StepResult step = env.step(decision);
  out.reward = step.reward;
  // Both flags can be true on the same step. Either one sends the lane into the switch below.
  out.terminated = step.info.nav <= 0.0;
  out.truncated = step.done;
  if (!(out.terminated || out.truncated)) {
    out.observation = std::move(step.observation);
    out.info = std::move(step.info);
    return out;
  }
  // Reached only on a step that ended the episode.
  switch (mode_) {
    case AutoresetMode::kNextStep:
      // The terminal observation is returned now; the reset happens at the lane's next step_lane
      // call.
      pending_reset_[i] = 1;
      out.observation = std::move(step.observation);
      out.info = std::move(step.info);
      break;
    case AutoresetMode::kSameStep:
      // The lane is reset before the finals are filled. final_info must be copied before info is
      // moved from step.info, or it would receive a moved-from value.
      out.observation = env.reset();
      out.first = true;
      out.final_obs = std::move(step.observation);
      out.final_info = step.info;
      out.info = std::move(step.info);
      break;
    // The finished lane is left as it is; what a further step does is up to TradingEnv.
    case AutoresetMode::kDisabled:
      out.observation = std::move(step.observation);
      out.info = std::move(step.info);
      break;
  }
  return out;
}

BatchStep VecTradingEnv::step_batch(const std::vector<Decision>& decisions) {
  // The count is checked before the pool runs, so a wrong count throws before any lane has
  // stepped.
  check_decision_count(decisions.size());
  std::vector<LaneOutcome> outcomes = support::thread_pool::parallel_map<LaneOutcome>(
      envs_.size(), [&](std::size_t i) { return step_lane(i, decisions[i]); });

  const std::size_t n = outcomes.size();
  BatchStep batch;
  batch.observations.reserve(n);
  batch.rewards.reserve(n);
  batch.terminated.reserve(n);
  batch.truncated.reserve(n);
  batch.first.reserve(n);
  batch.infos.reserve(n);
  batch.final_obs.reserve(n);
  batch.final_info.reserve(n);
  // Outcomes are moved column by column on the calling thread. The vector<bool> columns are only
  // ever written here, never by workers.
  for (LaneOutcome& o : outcomes) {
    batch.observations.push_back(std::move(o.observation));
    batch.rewards.push_back(o.reward);
    batch.terminated.push_back(o.terminated);
    batch.truncated.push_back(o.truncated);
    batch.first.push_back(o.first);
    batch.infos.push_back(std::move(o.info));
    batch.final_obs.push_back(std::move(o.final_obs));
    batch.final_info.push_back(std::move(o.final_info));
  }
  return batch;
}

BatchJson VecTradingEnv::step_batch_json(const std::vector<Decision>& decisions) {
  check_decision_count(decisions.size());
  // resize keeps the existing lanes' strings, and their capacity, from the previous step. The
  // returned view points into fragments_, so the next JSON step overwrites it.
  fragments_.resize(envs_.size());
  support::thread_pool::parallel_for(envs_.size(), [&](std::size_t i) {
    // Each worker writes only fragments_[i] for its own lane.
    write_fragments(fragments_[i], step_lane(i, decisions[i]));
  });
  return BatchJson(fragments_);
}

std::vector<MarketObservation> VecTradingEnv::reset_batch() {
  // Flags are cleared first so that a lane just reset here is not reset again, with its decision
  // ignored, at its next step.
  std::fill(pending_reset_.begin(), pending_reset_.end(), 0);
  std::vector<MarketObservation> observations;
  observations.reserve(envs_.size());
  for (TradingEnv& env : envs_) observations.push_back(env.reset());
  return observations;
}

support::Status<std::string> VecTradingEnv::reseed_lanes(const std::vector<std::size_t>& lanes,
                                                         const std::vector<std::uint64_t>& seeds) {
  // All checks finish before any lane is touched, so a refusal leaves the batch unchanged.
  if (lanes.size() != seeds.size()) {
    return support::err("expected one seed per lane: " + std::to_string(lanes.size()) +
                        " lanes, " + std::to_string(seeds.size()) + " seeds");
  }
  // Tracks duplicates. A lane listed twice is refused, which also keeps two workers from
  // rebuilding the same slot.
  std::vector<unsigned char> listed(envs_.size(), 0);
  for (std::size_t lane : lanes) {
    if (lane >= envs_.size()) {
      return support::err("lane " + std::to_string(lane) + " out of range for " +
                          std::to_string(envs_.size()) + " lanes");
    }
    if (listed[lane]) return support::err("lane " + std::to_string(lane) + " listed twice");
    listed[lane] = 1;
  }
  // Building a lane generates its data set: independent per lane, so the
  // lanes are built on the pool, each worker writing only its own slot.
  support::thread_pool::parallel_for(lanes.size(), [&](std::size_t k) {
    const std::size_t i = lanes[k];
    // A ready-made lane keeps its shared data set, window and costs, and the new seed becomes its
    // execution seed. A config-built lane gets its config's seed replaced and is rebuilt, so the
    // config's own exec_seed, when set, still wins.
    if (configs_.empty()) {
      const TradingEnv& old = envs_[i];
      envs_[i] = TradingEnv(old.shared_dataset(), old.window_start(), old.window_end(),
                            old.costs(), seeds[k]);
    } else {
      configs_[i].seed = seeds[k];
      envs_[i] = configs_[i].build();
    }
    scenario_seeds_[i] = seeds[k];
    // The rebuilt lane starts fresh, so no reset is left pending from its old episode.
    pending_reset_[i] = 0;
  });
  return support::Unit{};
}

std::string batch_step_json(const BatchStep& batch) {
  // Fragments are written serially from a finished BatchStep. lanes outlives the BatchJson,
  // because str() copies the text out before returning.
  std::vector<LaneFragments> lanes(batch.observations.size());
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    write_fragments(lanes[i], batch.observations[i], batch.infos[i], batch.final_obs[i],
                    batch.final_info[i], batch.rewards[i], batch.terminated[i],
                    batch.truncated[i], batch.first[i]);
  }
  return BatchJson(lanes).str();
}

std::string reset_batch_json(const std::vector<MarketObservation>& observations) {
  std::string out;
  support::JsonWriter w(out);
  w.begin_object();
  // n is written before observations to keep the keys sorted.
  w.member("n", static_cast<std::uint64_t>(observations.size()));
  w.key("observations");
  w.begin_array();
  for (const MarketObservation& obs : observations) {
    talmoor_protocol::write_observation(w, obs, KeyOrder::kSorted);
  }
  w.end_array();
  w.end_object();
  return out;
}

support::Result<VecTradingEnv, CodedError> build_vec_env(const VecEnvArgs& args) {
  // Checks run in order (seeds, distribution label, autoreset label, window, costs), and the first
  // failure is returned before any lane is built.
  if (args.seeds.empty()) return support::err(invalid_argument("seeds must be non-empty"));
  auto distribution = scenario_gen::parse_distribution_mode(args.distribution_mode);
  if (!distribution) return support::err(invalid_argument(distribution.error()));
  auto mode = parse_autoreset_mode(args.autoreset_mode);
  if (!mode) return support::err(invalid_argument(mode.error()));
  auto window = synthetic_window(args);
  if (!window) return support::err(std::move(window.error()));
  auto costs = env_config::build_cost_model(args.costs);
  if (!costs) return support::err(std::move(costs.error()));

  std::vector<LaneConfig> configs;
  configs.reserve(args.seeds.size());
  for (std::uint64_t seed : args.seeds) {
    LaneConfig c;
    // When given, one execution seed is shared by every lane; otherwise each lane's execution seed
    // is its own scenario seed.
    c.exec_seed = args.exec_seed;
    // Without a window, each lane spans its whole generated data set.
    if (window.value()) c.window = std::pair(window.value()->start, window.value()->end);
    c.costs = costs.value();
    c.n_symbols = args.n_symbols;
    c.n_days = args.n_days;
    c.seed = seed;
    c.vol_clustering = args.vol_clustering;
    c.jump_burst_probability = args.jump_burst_probability;
    c.jump_burst_persistence = args.jump_burst_persistence;
    c.jump_burst_size = args.jump_burst_size;
    c.distribution_mode = distribution.value();
    configs.push_back(std::move(c));
  }
  VecTradingEnv vec = VecTradingEnv::from_configs(configs);
  vec.set_autoreset_mode(mode.value());
  return vec;
}

namespace {

// Seeds, the data set `load` gives, window, costs, mode, lanes.
template <class Load>
support::Result<VecTradingEnv, CodedError> lanes_over_csv(const VecCsvArgs& args, Load load) {
  // Seeds are checked before load runs, so an empty seed list is refused without reading any CSV.
  if (args.seeds.empty()) return support::err(invalid_argument("seeds must be non-empty"));
  auto loaded = load();
  if (!loaded) {
    // Any load failure is reported as kDataUnavailable, carrying load's message.
    return support::err(
        support::coded(support::ErrorCode::kDataUnavailable, std::move(loaded.error())));
  }
  const std::size_t n_bars = loaded.value().dates.size();
  const std::size_t start = args.window_start.value_or(0);
  // With no bounds, the window covers every loaded bar, for example 0 to 250 for 250 bars.
  const std::size_t end = args.window_end.value_or(n_bars);
  auto checked = env_config::check_window(start, end, n_bars);
  if (!checked) return support::err(std::move(checked.error()));
  auto costs = env_config::build_cost_model(args.costs);
  if (!costs) return support::err(std::move(costs.error()));
  auto mode = parse_autoreset_mode(args.autoreset_mode);
  if (!mode) return support::err(invalid_argument(mode.error()));

  // The lanes only read the data set, so they share one copy of it.
  auto dataset =
      std::make_shared<const talmoor_sim::data::Dataset>(std::move(loaded.value()));
  std::vector<TradingEnv> envs;
  envs.reserve(args.seeds.size());
  // Every lane holds the same shared data set and uses its seed as its execution seed.
  for (std::uint64_t seed : args.seeds) envs.emplace_back(dataset, start, end, costs.value(), seed);
  // The seeds are copied as the scenario seeds. configs_ stays empty, so reseeding keeps the
  // shared data.
  VecTradingEnv vec = VecTradingEnv::from_envs(std::move(envs), args.seeds);
  vec.set_autoreset_mode(mode.value());
  return vec;
}

}  // namespace

support::Result<VecTradingEnv, CodedError> build_csv_vec_env(std::string_view csv_text,
                                                             const VecCsvArgs& args) {
  // Parses the CSV text only after the seed check in lanes_over_csv.
  return lanes_over_csv(args, [&] { return talmoor_sim::data::Dataset::from_csv(csv_text); });
}

support::Result<VecTradingEnv, CodedError> build_csv_file_vec_env(const std::string& path,
                                                                  const VecCsvArgs& args) {
  // Reads the file only after the seed check in lanes_over_csv.
  return lanes_over_csv(args, [&] { return talmoor_sim::data::load_csv_file(path); });
}

}  // namespace corvane::vec_env
