#!/bin/sh
# Demo plugin for scripts/run-local: the one-minute load average and the number of processes as
# numeric values (report type 0), in the JSON form plugins print.
read -r one five fifteen procs _ </proc/loadavg
total=${procs#*/}
printf '[{"Tags":"window=1min","Value":%s,"MetricType":"gauge"},' "$one"
printf '{"Tags":"kind=processes","Value":%s,"MetricType":"gauge"}]\n' "$total"
