// The sample-consensus engine, written once over a small estimator
// interface; it knows no transform class. An estimator gives
//
//   using Model = ...;                       // a small trivially copyable record
//   static constexpr int32_t kMaxSampleSize; // bound for the sample on the stack
//   int32_t sampleSize() const;              // pairs of a minimal sample
//   double modelCost() const;                // solving one sample, in residual evaluations
//   void usableSamples(const int32_t (*samples)[kMaxSampleSize], int32_t n, bool *usable) const;
//                                                // cheap degeneracy tests, before solving, of n samples
//   bool solve(const int32_t *sample, Model *model) const; // the exact minimal fit
//   void residuals(const Model &, int32_t begin, int32_t blocks, double *r2) const;
//                     // squared transfer distances of the blocks * kBlock pairs from begin, +inf
//                     // (or NaN) where the model cannot map a pair; the estimator's arrays are
//                     // padded so that the last block may run up to kBlock - 1 pairs past the last
//   void consistent(const Model &, int32_t begin, int32_t blocks, int32_t pairs, double t2,
//                   double *within, int32_t *counts) const;
//                     // the same residuals tallied (tallyBlocks below, or a kernel of the same bits)
//   bool refit(const int32_t *pairs, int32_t count, Model *model) const; // least squares on pairs,
//                                                          // starting from *model
//
// The engine asks for residuals in runs of at most kLongRun blocks.
//
// Indices are positions in the estimator's arrays, which hold the pairs in
// the order of shufflePairs (below).
//
// and the engine does the rest: sampling (uniform, or progressive over pairs
// sorted best first), the truncated-quadratic score sum_i min(r_i^2, t^2)
// with an exact bail-out once the outliers' share passes the best (the
// score of a model so rejected could not have beaten it), early rejection
// by Wald's sequential probability ratio test, local optimisation of each new
// best model, and the stopping rule. Everything works in the estimator's
// units (a normalised frame): the threshold comes in those units.
//
// Cost: per sample O(m) for drawing, the estimator's test and solve, and for
// most bad models a few dozen residuals; O(count) for a model that passes,
// and a few passes for each new best. Nothing is allocated: the caller hands
// in count int32 of scratch. NaN residuals count as outliers; the adapters
// refuse non-finite points before the engine runs.
#pragma once

#include "robust/random.h"

#include <orbnlxf/xformRobust.h>
#include <orbsys/orbsys.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace orbnlxf::robust {

struct Settings {
    double threshold;   // in the estimator's units, > 0
    double confidence;  // (0, 1)
    int32_t maxSamples;  // >= 1
    uint64_t seed;
    bool ordered;  // pairs sorted by quality, best first
};

struct Outcome {
    int32_t samples = 0;
    int32_t models = 0;
    int32_t inliers = 0;  // of the best model, at the threshold
    int32_t stopReason = JMATH_ROBUST_STOP_CAP;
    double score = std::numeric_limits<double>::infinity();
};

// The caller's statistics (the pointer may be null) from an outcome.
inline void writeStats(jmath_xformRobustStats *stats, const Outcome &outcome, int32_t inliers, double rms) {
    if (stats == nullptr) return;
    *stats = jmath_xformRobustStats{outcome.samples, outcome.models, inliers, outcome.stopReason, rms};
}

// The inliers of a final transform and the RMS of their distances. Each
// distance is taken as a fraction of the threshold: a distance or threshold
// beyond 1e154 squares past the double range, where a sum of squares would
// give an infinite RMS (or 0/0 after a change of units), while the
// fractions of inliers stay below 1 and their mean with them.
class InlierTally {
  public:
    explicit InlierTally(double threshold) : threshold_(threshold) {}

    // Whether the residual (ex, ey) lies within the threshold; an inlier is
    // counted. A NaN or infinite residual never does.
    bool add(double ex, double ey) {
        const double fx = ex / threshold_, fy = ey / threshold_;
        const double f2 = fx * fx + fy * fy;
        if (!(f2 < 1.0)) return false;
        sum_ += f2;
        ++count_;
        return true;
    }

    int32_t count() const { return count_; }

    // The RMS in the units in which the threshold is `unit` (the tally's own
    // or another frame's), 0 without inliers; at most `unit`.
    double rms(double unit) const {
        return count_ > 0 ? unit * std::sqrt(sum_ / static_cast<double>(count_)) : 0.0;
    }

  private:
    double threshold_;
    double sum_ = 0.0;
    int32_t count_ = 0;
};

// Residuals come in blocks of this many pairs, a fixed trip count that
// compilers turn into vector code; the early rejection looks at whole
// blocks, so it may read up to kBlock - 1 pairs more than a pair-by-pair
// test would.
inline constexpr int32_t kBlock = 8;

// The blocks of residuals the early rejection asks for at once: most bad
// models are rejected within the first run, and a good one reads on in
// runs that double up to the longest. The decisions are still taken block
// by block, so the runs change the work, never the result.
inline constexpr int32_t kFirstRun = 3;
inline constexpr int32_t kLongRun = 32;

// Samples are drawn and given the estimator's degeneracy test this many at
// a time: tests whose outcome is a coin toss run without a branch each,
// and the samples then run in the order drawn.
inline constexpr int32_t kSampleBatch = 8;

// The attention check is asked at sample 0 and then every this many samples.
inline constexpr int32_t kAttentionInterval = 256;
// Rounds of least squares on the inliers of a new best model; each round
// refits and rescores, and the loop stops at the first that does not improve
// the score. A model from a minimal sample of noisy inliers may start with a
// tenth of the inliers and double them per round.
inline constexpr int32_t kLocalRounds = 20;
// A round that lowers the score by less than this fraction ends them: the
// inlier set has settled, and the final refit does the rest.
inline constexpr double kLocalProgress = 1e-3;
// The widths, in thresholds, of the inlier sets that local optimisation
// refits, widest first.
inline constexpr double kLocalWidths[] = {8.0, 1.0};
// The probability that a point is consistent with a bad model before the
// data says otherwise.
inline constexpr double kPriorBadConsistency = 0.01;
// Chance agreement with a wrong model (binomial) rarely passes its mean by
// more than this many standard deviations.
inline constexpr double kChanceDeviations = 4.0;
// The test's good-model inlier ratio stays below this: at higher ratios the
// test's gain per point hardly grows, and at one its ratio is infinite.
inline constexpr double kMaxTestedInlierRatio = 0.95;
// The bad models' consistency estimate stays within these bounds: a few
// dozen tested points say little about rates below the first, and above the
// second a bad model is indistinguishable from a good one anyway.
inline constexpr double kMinBadConsistency = 1e-4;
inline constexpr double kMaxBadConsistencyFraction = 0.5;  // of the inlier ratio
// Below this the likelihood ratio only shrinks further for a good model;
// clamped so that it never reaches subnormal numbers.
inline constexpr double kLikelihoodFloor = 1e-30;
// Progressive sampling: the number of samples after which it has drawn as
// many from every prefix as uniform sampling would.
inline constexpr double kProgressiveHorizon = 200000.0;

// Wald's decision threshold A for the test "bad model (a point consistent
// with probability delta) against good model (epsilon)": the fixed point of
// A = K/C + 1 + ln A, K the cost of a model in residuals, C the expected
// log-likelihood gain per tested point of a bad model (Chum and Matas).
inline double sprtThreshold(double epsilon, double delta, double modelCost) {
    const double c = (1.0 - delta) * std::log((1.0 - delta) / (1.0 - epsilon)) + delta * std::log(delta / epsilon);
    if (!(c > 0.0)) return std::numeric_limits<double>::infinity();
    const double base = modelCost / c + 1.0;
    double a = base;
    for (int k = 0; k < 10; ++k) a = base + std::log(a);
    return a;
}

// Samples after which a sample of inliers alone has been drawn (and has
// survived the test, rejecting a good model with probability about 1/A)
// with the requested confidence: ln(1 - p) / ln(1 - q), q = eps^m (1 - 1/A).
inline double samplesNeeded(double inlierRatio, int32_t m, double confidence, double sprtA) {
    double q = std::pow(inlierRatio, m);
    if (std::isfinite(sprtA)) q *= 1.0 - 1.0 / sprtA;
    if (!(q > 0.0)) return std::numeric_limits<double>::infinity();
    if (q >= 1.0) return 1.0;
    const double k = std::log1p(-confidence) / std::log1p(-q);
    return k < 1.0 ? 1.0 : std::ceil(k);
}

// The inliers a model needs to count as a consensus. Its own sample always
// agrees with it, so it needs pairs beyond it: as many again (fewer when
// there are few pairs to spare: half of those beyond the sample), and more
// than chance agreement would give, delta per pair (the bad models'
// consistency) plus four standard deviations, with at least one.
inline int32_t consensusNeeded(int32_t count, int32_t m, double delta) {
    const int32_t spare = count - m;
    int32_t extra = spare / 2 + spare % 2;
    if (extra > m) extra = m;
    const double chance = delta * static_cast<double>(spare);
    const double bound = std::floor(chance + kChanceDeviations * std::sqrt(chance)) + 1.0;
    if (static_cast<double>(extra) < bound) extra = bound < static_cast<double>(spare) ? static_cast<int32_t>(bound) : spare;
    return m + extra;
}

// The first `pairs` of blocks * kBlock residuals against t2: counts[b] the
// number of block b's pairs with r2 < t2, and within[k] += the r2 of those
// at place k of their block. One sum per place, so that the sums do not
// wait on each other and SIMD lanes of any width give the same bits.
inline void tallyBlocks(const double *r2, int32_t blocks, int32_t pairs, double t2, double *within, int32_t *counts) {
    for (int32_t b = 0; b < blocks; ++b) {
        int32_t consistent = 0;
        for (int32_t k = 0; k < kBlock; ++k) {
            const double r = r2[b * kBlock + k];
            const bool in = (b * kBlock + k < pairs) & (r < t2);
            consistent += in;
            within[k] += in ? r : 0.0;
        }
        counts[b] = consistent;
    }
}

// Progressive sampling (Chum and Matas): sample t draws from the first n
// pairs, n growing so that after kProgressiveHorizon samples every prefix
// has had its share; until then each sample holds the newest pair n-1.
class ProgressiveSchedule {
  public:
    ProgressiveSchedule(int32_t count, int32_t m) : count_(count), m_(m), n_(m) {
        // T_m = horizon * C(m, m) / C(count, m), the samples uniform sampling
        // would draw from the first m pairs alone.
        tn_ = kProgressiveHorizon;
        for (int32_t i = 0; i < m; ++i) tn_ *= static_cast<double>(m - i) / static_cast<double>(count - i);
        tnPrime_ = 1.0;
    }
    // Advances to sample t (1-based); returns the prefix to draw from, and
    // whether the newest pair of the prefix must be in the sample.
    int32_t advance(int32_t t, bool *withNewest) {
        while (static_cast<double>(t) > tnPrime_ && n_ < count_) {
            const double next = tn_ * static_cast<double>(n_ + 1) / static_cast<double>(n_ + 1 - m_);
            tnPrime_ += std::ceil(next - tn_);
            tn_ = next;
            ++n_;
        }
        *withNewest = static_cast<double>(t) <= tnPrime_ && n_ > m_;
        return n_;
    }

  private:
    int32_t count_, m_, n_;
    double tn_, tnPrime_;
};

// m distinct indices in [0, n); with newest, index n-1 and m-1 from [0, n-1).
inline void drawSample(Random &random, int32_t n, int32_t m, bool newest, int32_t *sample) {
    int32_t k = 0;
    if (newest) sample[k++] = n - 1;
    const uint32_t range = static_cast<uint32_t>(newest ? n - 1 : n);
    while (k < m) {
        const int32_t candidate = static_cast<int32_t>(random.below(range));
        bool repeated = false;
        for (int32_t j = 0; j < k; ++j) repeated |= sample[j] == candidate;
        if (!repeated) sample[k++] = candidate;
    }
}

// The order in which the estimator stores the pairs: a random permutation,
// so that no order of the caller's (outliers first, inliers in one block)
// can bias the early rejection, which reads a model's residuals from one
// position on. original[p] is the caller's index of position p, position[i]
// the position of caller's pair i.
inline void shufflePairs(uint64_t seed, int32_t count, int32_t *original, int32_t *position) {
    Random random(seed ^ 0x5DEECE66Dull);
    for (int32_t p = 0; p < count; ++p) original[p] = p;
    for (int32_t p = count - 1; p > 0; --p) {
        const int32_t q = static_cast<int32_t>(random.below(static_cast<uint32_t>(p + 1)));
        const int32_t t = original[p];
        original[p] = original[q];
        original[q] = t;
    }
    for (int32_t p = 0; p < count; ++p) position[original[p]] = p;
}

template <class Estimator>
class Engine {
  public:
    using Model = typename Estimator::Model;

    // The estimator holds the pairs in the order of shufflePairs; position
    // maps the caller's indices to it (read only when the pairs are ordered
    // by quality: uniform samples may be drawn from positions directly).
    // scratch: count int32 of work.
    Engine(const Estimator &estimator, int32_t count, const Settings &settings, const int32_t *position,
           int32_t *scratch)
        : est_(estimator), count_(count), settings_(settings), t2_(settings.threshold * settings.threshold),
          m_(estimator.sampleSize()), position_(position), scratch_(scratch), random_(settings.seed) {}

    // Fills best and outcome. JMATH_OK, JMATH_ERR_NO_CONSENSUS when no model
    // gathered a consensus (consensusNeeded), or the attention check's stop
    // code.
    int32_t run(Model *best, Outcome *outcome) {
        int32_t batch[kSampleBatch][Estimator::kMaxSampleSize];
        bool usable[kSampleBatch];
        int32_t next = kSampleBatch;  // the batch's next sample; at the end, none
        // The test compares with a good model of the best model's inlier
        // ratio, but never below the ratio whose model the cap would find
        // less than once on average, (1 / cap)^(1/m): while only junk is
        // known, that keeps the test sharp without giving up a model the cap
        // could still find (a model with a third of that ratio still passes
        // more often than not).
        const double ratioFloor =
            std::fmin(kMaxTestedInlierRatio, std::pow(static_cast<double>(settings_.maxSamples), -1.0 / m_));
        double epsilon = ratioFloor, delta = kPriorBadConsistency;
        double sprtA = sprtThreshold(epsilon, delta, est_.modelCost());
        tabulate(epsilon, delta);
        double needed = std::numeric_limits<double>::infinity();
        double rejectedTests = 0.0;  // bad models tested, for delta's running mean
        bool haveBest = false;
        ProgressiveSchedule schedule(count_, m_);
        Outcome out;

        while (out.samples < settings_.maxSamples && static_cast<double>(out.samples) < needed) {
            if (out.samples % kAttentionInterval == 0) {
                const int32_t stop = jsys_attention_check();
                if (stop < 0) return stop;
                if (out.samples > 0) {
                    sprtA = sprtThreshold(epsilon, delta, est_.modelCost());
                    tabulate(epsilon, delta);
                }
            }
            if (next == kSampleBatch) {
                for (int32_t b = 0; b < kSampleBatch; ++b) {
                    bool newest = false;
                    const int32_t prefix = settings_.ordered ? schedule.advance(out.samples + 1 + b, &newest) : count_;
                    drawSample(random_, prefix, m_, newest, batch[b]);
                    if (settings_.ordered)
                        for (int32_t k = 0; k < m_; ++k) batch[b][k] = position_[batch[b][k]];
                }
                est_.usableSamples(batch, kSampleBatch, usable);
                next = 0;
            }
            const int32_t *sample = batch[next];
            ++out.samples;
            if (!usable[next++]) continue;
            Model model;
            if (!est_.solve(sample, &model)) continue;
            ++out.models;

            // The test is meaningless while a good model is not known to be
            // more consistent than a bad one.
            const bool testing = epsilon > delta;
            Verdict v = verify(model, testing, sprtA, out.score);
            if (!v.accepted) {
                if (v.byTest) {
                    rejectedTests += 1.0;
                    delta += (v.consistent / v.tested - delta) / rejectedTests;
                    delta = clampDelta(delta, epsilon);
                }
                continue;
            }
            if (!(v.score < out.score)) continue;
            // A new best: improve it on its inliers, then let it set the pace.
            optimise(&model, &v);
            *best = model;
            haveBest = true;
            out.score = v.score;
            out.inliers = v.inliers;
            const double ratio = static_cast<double>(v.inliers) / static_cast<double>(count_);
            epsilon = std::fmax(ratioFloor, std::fmin(ratio, kMaxTestedInlierRatio));
            delta = clampDelta(delta, epsilon);
            sprtA = sprtThreshold(epsilon, delta, est_.modelCost());
            tabulate(epsilon, delta);
            needed = samplesNeeded(ratio, m_, settings_.confidence, epsilon > delta ? sprtA : HUGE_VAL);
        }
        out.stopReason = static_cast<double>(out.samples) >= needed ? JMATH_ROBUST_STOP_CONFIDENT : JMATH_ROBUST_STOP_CAP;
        *outcome = out;
        return haveBest && out.inliers >= consensusNeeded(count_, m_, delta) ? JMATH_OK : JMATH_ERR_NO_CONSENSUS;
    }

    // The pairs within the threshold of model, listed into the scratch;
    // their count, and the model's score in *score.
    int32_t listInliers(const Model &model, double *score) const {
        int32_t listed = 0;
        *score = scoreAll(model, t2_, &listed).score;
        return listed;
    }

    // The scratch, as listInliers leaves it.
    const int32_t *listed() const { return scratch_; }

  private:
    struct Verdict {
        bool accepted = false;
        bool byTest = false;  // rejected by the probability ratio test
        double tested = 0.0, consistent = 0.0;
        double score = 0.0;
        int32_t inliers = 0;
    };

    static double clampDelta(double delta, double epsilon) {
        const double top = kMaxBadConsistencyFraction * epsilon;
        if (delta < kMinBadConsistency) delta = kMinBadConsistency;
        return delta > top && top > kMinBadConsistency ? top : delta;
    }

    // The likelihood ratio's factors for c consistent pairs out of a block
    // of len, c <= len <= kBlock, for the current epsilon and delta.
    void tabulate(double epsilon, double delta) {
        const double inRatio = delta / epsilon, outRatio = (1.0 - delta) / (1.0 - epsilon);
        inPower_[0] = outPower_[0] = 1.0;
        for (int32_t k = 1; k <= kBlock; ++k) {
            inPower_[k] = inPower_[k - 1] * inRatio;
            outPower_[k] = outPower_[k - 1] * outRatio;
        }
    }

    // Scores the model over every pair, from a random start so that the
    // order of the caller's pairs cannot bias the early rejection; stops
    // after the first block where the outliers' share of the score reaches
    // bestScore (the score can only grow past it) or, testing, where the
    // likelihood ratio passes A. The inliers' squares are summed per place
    // in a block (tallyBlocks); the score adds the places in a fixed order.
    Verdict verify(const Model &model, bool testing, double sprtA, double bestScore) {
        Verdict v;
        double lambda = 1.0, within[kBlock] = {};
        int32_t counts[kLongRun];
        int32_t inliers = 0, done = 0, run = kFirstRun;
        int32_t position = static_cast<int32_t>(random_.below(static_cast<uint32_t>(count_)));
        while (done < count_) {
            // Not past the last pair (the padding holds less than a block)
            // nor past the pairs still to score.
            int32_t span = count_ - position;
            if (count_ - done < span) span = count_ - done;
            int32_t blocks = (span + kBlock - 1) / kBlock;
            if (blocks > run) blocks = run;
            est_.consistent(model, position, blocks, span, t2_, within, counts);
            for (int32_t b = 0; b < blocks; ++b) {
                // A short block (at the wrap or the end) counts its pairs only.
                const int32_t len = span - b * kBlock < kBlock ? span - b * kBlock : kBlock;
                const int32_t consistent = counts[b];
                inliers += consistent;
                done += len;
                lambda *= inPower_[consistent] * outPower_[len - consistent];
                if (lambda < kLikelihoodFloor) lambda = kLikelihoodFloor;
                if (!(t2_ * static_cast<double>(done - inliers) < bestScore)) return v;
                if (testing && lambda > sprtA && done < count_) {
                    v.byTest = true;
                    v.tested = static_cast<double>(done);
                    v.consistent = static_cast<double>(inliers);
                    return v;
                }
            }
            position += blocks * kBlock < span ? blocks * kBlock : span;
            if (position == count_) position = 0;
            run = 2 * run < kLongRun ? 2 * run : kLongRun;
        }
        v.accepted = true;
        v.score = sumLanes(within) + t2_ * static_cast<double>(count_ - inliers);
        v.inliers = inliers;
        return v;
    }

    static double sumLanes(const double (&lanes)[kBlock]) {
        double sum = 0.0;
        for (double lane : lanes) sum += lane;
        return sum;
    }

    // The full score at the threshold, with the pairs within
    // sqrt(listT2) listed into the scratch.
    Verdict scoreAll(const Model &model, double listT2, int32_t *listed) const {
        Verdict v;
        double within[kBlock] = {}, r2[kLongRun * kBlock];
        int32_t inliers = 0, count = 0;
        for (int32_t begin = 0; begin < count_; begin += kLongRun * kBlock) {
            const int32_t span = count_ - begin < kLongRun * kBlock ? count_ - begin : kLongRun * kBlock;
            est_.residuals(model, begin, (span + kBlock - 1) / kBlock, r2);
            for (int32_t j = 0; j < span; ++j) {
                const bool in = r2[j] < t2_;
                inliers += in;
                within[j % kBlock] += in ? r2[j] : 0.0;
                // Branch-free: scratch_[count] is never past the pair at hand.
                scratch_[count] = begin + j;
                count += r2[j] < listT2;
            }
        }
        v.accepted = true;
        v.score = sumLanes(within) + t2_ * static_cast<double>(count_ - inliers);
        v.inliers = inliers;
        *listed = count;
        return v;
    }

    // Local optimisation: least squares on the pairs within a threshold
    // that narrows from a few times the inlier threshold down to it, each
    // width kept while it lowers the score. The wide start lets a model fitted
    // to one region of the pairs take in the rest, where its extrapolation
    // is still off by more than the threshold.
    void optimise(Model *model, Verdict *v) {
        int32_t listed = 0;
        Verdict current;
        for (double width : kLocalWidths) {
            const double listT2 = t2_ * width * width;
            current = scoreAll(*model, listT2, &listed);
            for (int32_t round = 0; round < kLocalRounds && listed >= m_; ++round) {
                Model candidate = *model;
                if (!est_.refit(scratch_, listed, &candidate)) break;
                int32_t candidateListed = 0;
                const Verdict next = scoreAll(candidate, listT2, &candidateListed);
                if (!(next.score < current.score)) break;
                const bool converged = !(next.score < current.score * (1.0 - kLocalProgress));
                *model = candidate;
                current = next;
                listed = candidateListed;
                if (converged) break;
            }
        }
        *v = current;
    }

    const Estimator &est_;
    const int32_t count_;
    const Settings settings_;
    const double t2_;
    const int32_t m_;
    const int32_t *const position_;
    int32_t *const scratch_;
    Random random_;
    double inPower_[kBlock + 1];
    double outPower_[kBlock + 1];
};

// A failure of the system itself (orbsys: low 16 bits below 0x200), which a
// fit passes on, as against a numerical one it may work around.
inline bool isSystemFailure(int32_t code) { return code < 0 && (static_cast<uint32_t>(code) & 0xFFFFu) < 0x200u; }

// Checks a caller's options (null: the defaults) and turns them into the
// engine's settings but for the threshold's units.
int32_t readOptions(const jmath_xformRobustOptions *options, jmath_xformRobustOptions *out);

}  // namespace orbnlxf::robust
