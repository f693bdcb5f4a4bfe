#!/usr/bin/env python3
"""Runs Quorvelin with every tunnel's connection log and the metrics endpoint switched on, for a
benchmark that writes its own configuration, so that the cost of both can be measured beside the
same build with them off:

    QUORVELIN_BIN=bench/with_traffic_view.py QUORVELIN_REAL_BIN=build/release/quorvelin \\
        bash <shared bench>/run.sh --scenarios relay,handshake

The configuration named by --config is rewritten with "log-connections": true and "metrics" on
127.0.0.1:$METRICS_PORT (9309 unless set); TRAFFIC_VIEW=log or TRAFFIC_VIEW=metrics switches on
one of them alone. The binary then replaces this process, so that the benchmark measures it and
nothing else. Every other command line goes through unchanged."""

import json
import os
import sys

real = os.environ["QUORVELIN_REAL_BIN"]
args = sys.argv[1:]
if "--config" in args:
    at = args.index("--config") + 1
    with open(args[at]) as file:
        config = json.load(file)
    view = os.environ.get("TRAFFIC_VIEW", "both")
    if view in ("both", "log"):
        config["log-connections"] = True
    if view in ("both", "metrics"):
        config["metrics"] = f"127.0.0.1:{os.environ.get('METRICS_PORT', '9309')}"
    viewed = args[at] + ".traffic-view.json"
    with open(viewed, "w") as file:
        json.dump(config, file)
    args[at] = viewed
os.execv(real, [real, *args])
