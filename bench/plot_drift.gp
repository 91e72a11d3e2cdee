# Plots the series written by drift_bench (first 300 s of each drift run, route interface →
# loopback, both control laws) into one PNG:
#   gnuplot -e "series='drift_series.csv'; out='docs/drift.png'" bench/plot_drift.gp
if (!exists("series")) series = 'drift_series.csv'
if (!exists("out")) out = 'drift.png'
set terminal pngcairo size 1400,1000 font ",10"
set output out
set datafile separator ","
set multiplot layout 2,2 title "Interface → loopback route, 0.5 ms callback jitter, devices report nominal rates: block-stamp law (left) and locked law (right)"
set xlabel "time since play-out start (s)"
set grid
set key outside right
ppms = "0 100 -100 500 -500 1000 -1000"
rows(law, p) = sprintf("< awk -F, '$1==\"%s\" && $2==\"drift\" && $3==\"%s\" && $4==\"iface_to_loop\"' %s", law, p, series)
set ylabel "true lead − safety offset (frames)"
set title "block-stamp: lead error"
plot for [p in ppms] rows("block-stamp", p) using 5:6 with lines title p." ppm"
set title "locked: lead error"
plot for [p in ppms] rows("locked", p) using 5:6 with lines title p." ppm"
set ylabel "rate error against the true clock ratio (ppm)"
set title "block-stamp: rate error"
plot for [p in ppms] rows("block-stamp", p) using 5:7 with lines title p." ppm"
# The start-up transient (hundreds of ppm in the first seconds) would hide what follows.
set yrange [-3:3]
set title "locked: rate error (axis clipped at ±3 ppm)"
plot for [p in ppms] rows("locked", p) using 5:7 with lines title p." ppm"
set autoscale y
unset multiplot
