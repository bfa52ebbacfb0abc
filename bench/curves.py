"""Reading one contender's recall/QPS curve at another's point, in log QPS, for bench/report.py and
bench/user_bench.py alike. A curve is a list of dicts with "recall" and "qps"."""
import math


def _along(points, x, at, y):
    """The curve's y where its x is `at`, QPS taken in log scale (None outside the curve)."""
    scale = {"qps": math.log, "recall": float}
    unscale = {"qps": math.exp, "recall": float}
    pts = sorted(points, key=lambda p: p[x])
    for a, b in zip(pts, pts[1:]):
        if a[x] <= at <= b[x] and a["qps"] > 0 and b["qps"] > 0:
            if b[x] == a[x]:
                return max(a[y], b[y])
            t = (scale[x](at) - scale[x](a[x])) / (scale[x](b[x]) - scale[x](a[x]))
            return unscale[y](scale[y](a[y]) + t * (scale[y](b[y]) - scale[y](a[y])))
    if len(pts) == 1 and abs(pts[0][x] - at) < 1e-9:
        return pts[0][y]
    return None


def qps_at_recall(points, recall):
    return _along(points, "recall", recall, "qps")


def recall_at_qps(points, qps):
    return _along(points, "qps", qps, "recall")
