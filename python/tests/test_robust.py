"""Robust fits from Python: the fit of the known inliers recovered through outliers, the mask
against the planted outliers, quality ordering mapped back to the caller's order, determinism,
the statistics and the errors."""
import threading

import numpy as np
import pytest

import orbnlxf

TRUE_H = np.array([[1.2, 0.3, 50.0],
                   [-0.2, 0.9, 80.0],
                   [6e-4, 5e-4, 1.0]])

# As the C tests: one seed's luck in which inliers pass the threshold, against
# a fault's cost.
GOLD_FACTOR = 1.5
GOLD_SLACK = 0.05
MIN_RECALL = 0.96
MIN_PRECISION = 0.995


def project(h, points):
    q = np.column_stack([points, np.ones(len(points))]) @ h.T
    return q[:, :2] / q[:, 2:]


def cubic(points):
    x, y = (points[:, 0] - 500) / 500, (points[:, 1] - 500) / 500
    return np.column_stack([500 + 480 * x + 30 * y + 20 * x * x + 25 * x ** 3,
                            500 + 470 * y - 20 * x + 15 * y * y + 12 * x * x * y])


def plant(mapping, n, fraction, seed):
    rng = np.random.default_rng(seed)
    src = rng.uniform(0, 1000, (n, 2))
    dst = mapping(src) + rng.normal(0, 1, (n, 2))
    outlier = rng.permutation(n) < round(fraction * n)
    dst[outlier] = rng.uniform(0, 1000, (outlier.sum(), 2))
    return src, dst, ~outlier


def mean_distance(a, b):
    return float(np.mean(np.hypot(*(a - b).T)))


@pytest.mark.parametrize("fraction", [0.3, 0.6])
def test_homography_matches_the_fit_of_the_known_inliers(fraction):
    src, dst, inlier = plant(lambda p: project(TRUE_H, p), 600, fraction, 5)
    gold = orbnlxf.Perspective.from_points(src[inlier], dst[inlier])
    fit = orbnlxf.Perspective.fit_robust(src, dst, seed=3)
    transform, mask = fit
    truth = project(TRUE_H, src[inlier])
    assert mean_distance(transform(src[inlier]), truth) <= \
        GOLD_FACTOR * mean_distance(gold(src[inlier]), truth) + GOLD_SLACK
    assert mask.dtype == np.bool_ and mask.shape == (600,)
    assert (mask & inlier).sum() / inlier.sum() >= MIN_RECALL
    assert (mask & inlier).sum() / mask.sum() >= MIN_PRECISION
    assert fit.stats.inliers == mask.sum()
    assert fit.stats.stop_reason == "confident"
    assert fit.stats.samples >= fit.stats.models > 0
    assert fit.transform is transform and fit.inliers is mask


def test_poly_fit_robust_takes_the_order_and_fits_both_ways():
    src, dst, inlier = plant(cubic, 500, 0.4, 6)
    transform, mask = orbnlxf.Poly.fit_robust(src, dst, 3, threshold=3.0, seed=1)
    gold = orbnlxf.Poly.fit(src[inlier], dst[inlier], 3)
    truth = cubic(src[inlier])
    assert mean_distance(transform(src[inlier]), truth) <= \
        GOLD_FACTOR * mean_distance(gold(src[inlier]), truth) + GOLD_SLACK
    back = transform.inverse()(truth)
    gold_back = gold.inverse()(truth)
    assert mean_distance(back, src[inlier]) <= GOLD_FACTOR * mean_distance(gold_back, src[inlier]) + GOLD_SLACK
    assert (mask & inlier).sum() / inlier.sum() >= MIN_RECALL


def test_quality_orders_the_sampling_and_the_mask_stays_in_caller_order():
    # 92 % outliers and a cap of 2000 samples: only sampling the best first finds the model.
    src, dst, inlier = plant(lambda p: project(TRUE_H, p), 1000, 0.92, 7)
    quality = np.where(inlier, 1.0, 0.0) + np.random.default_rng(1).uniform(0, 0.5, 1000)
    transform, mask = orbnlxf.Perspective.fit_robust(src, dst, max_iterations=2000, quality=quality)
    assert mean_distance(transform(src[inlier]), project(TRUE_H, src[inlier])) <= 1.0
    assert (mask & inlier).sum() / inlier.sum() >= MIN_RECALL
    assert not (mask & ~inlier).any()


def test_same_seed_same_fit_and_refine_off_keeps_the_sampled_inliers():
    src, dst, _ = plant(lambda p: project(TRUE_H, p), 400, 0.5, 8)
    a, ma = orbnlxf.Perspective.fit_robust(src, dst, seed=11)
    b, mb = orbnlxf.Perspective.fit_robust(src, dst, seed=11)
    assert np.array_equal(a.matrix, b.matrix) and np.array_equal(ma, mb)
    c, mc = orbnlxf.Perspective.fit_robust(src, dst, seed=11, refine=False)
    assert mc.sum() > 0 and mean_distance(c(src[mc]), a(src[mc])) <= 1.0


@pytest.mark.parametrize("kwargs, error", [
    (dict(threshold=0.0), orbnlxf.BadArgumentError),
    (dict(threshold=float("nan")), orbnlxf.BadArgumentError),
    (dict(confidence=1.0), orbnlxf.BadArgumentError),
    (dict(max_iterations=0), orbnlxf.BadArgumentError),
])
def test_bad_options_raise_their_error(kwargs, error):
    src, dst, _ = plant(lambda p: project(TRUE_H, p), 50, 0.2, 9)
    with pytest.raises(error):
        orbnlxf.Perspective.fit_robust(src, dst, **kwargs)


def test_shapes_counts_and_consensus_are_checked():
    src, dst, _ = plant(lambda p: project(TRUE_H, p), 50, 0.2, 10)
    with pytest.raises(ValueError):
        orbnlxf.Perspective.fit_robust(src, dst[:-1])
    with pytest.raises(ValueError):
        orbnlxf.Perspective.fit_robust(src, dst, quality=np.ones(49))
    with pytest.raises(orbnlxf.FewPointsError):
        orbnlxf.Perspective.fit_robust(src[:3], dst[:3])
    with pytest.raises(orbnlxf.FewPointsForOrderError):
        orbnlxf.Poly.fit_robust(src[:9], dst[:9], 3)
    rng = np.random.default_rng(2)
    with pytest.raises(orbnlxf.NoConsensusError):
        orbnlxf.Perspective.fit_robust(rng.uniform(0, 1000, (200, 2)), rng.uniform(0, 1000, (200, 2)),
                                       max_iterations=3000)


def test_fits_run_in_parallel_threads_alike():
    src, dst, _ = plant(lambda p: project(TRUE_H, p), 800, 0.7, 12)
    expected = orbnlxf.Perspective.fit_robust(src, dst, seed=4)[0].matrix
    results: list = [None] * 4

    def work(k):
        results[k] = orbnlxf.Perspective.fit_robust(src, dst, seed=4)[0].matrix

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(np.array_equal(r, expected) for r in results)
