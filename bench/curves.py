"""Reading one contender's recall/QPS curve at another's point, in log QPS, for bench/report.py and
bench/user_bench.py alike. A curve is a list of dicts with "recall" and "qps"."""
import math


def qps_at_recall(points, recall):
    """The curve's QPS at the given recall, interpolated in log QPS (None outside the curve)."""
    pts = sorted(points, key=lambda p: p["recall"])
    for a, b in zip(pts, pts[1:]):
        if a["recall"] <= recall <= b["recall"] and a["qps"] > 0 and b["qps"] > 0:
            if b["recall"] == a["recall"]:
                return max(a["qps"], b["qps"])
            t = (recall - a["recall"]) / (b["recall"] - a["recall"])
            return math.exp(math.log(a["qps"]) + t * (math.log(b["qps"]) - math.log(a["qps"])))
    if pts and len(pts) == 1 and abs(pts[0]["recall"] - recall) < 1e-9:
        return pts[0]["qps"]
    return None


def recall_at_qps(points, qps):
    """The curve's recall at the given QPS, interpolated in log QPS (None outside the curve)."""
    pts = sorted(points, key=lambda p: p["qps"])
    for a, b in zip(pts, pts[1:]):
        if a["qps"] <= qps <= b["qps"] and a["qps"] > 0 and b["qps"] > 0:
            if b["qps"] == a["qps"]:
                return max(a["recall"], b["recall"])
            t = (math.log(qps) - math.log(a["qps"])) / (math.log(b["qps"]) - math.log(a["qps"]))
            return a["recall"] + t * (b["recall"] - a["recall"])
    return None
