# Plots the series written by drift_bench (first 300 s of each run, route interface →
# loopback) into a PNG:
#   gnuplot -e "series='drift_series.csv'; out='docs/drift.png'" bench/plot_drift.gp
if (!exists("series")) series = 'drift_series.csv'
if (!exists("out")) out = 'drift.png'
set terminal pngcairo size 1200,900 font ",10"
set output out
set datafile separator ","
set multiplot layout 2,1 title "Specified speed controller, interface → loopback route, 0.5 ms callback jitter, devices report nominal rates"
set xlabel "time since play-out start (s)"
set ylabel "lead error, 10-tick mean (frames)"
set grid
set key outside right
ppms = "0 100 -100 500 -500 1000 -1000"
rows(p) = sprintf("< awk -F, '$1==\"%s\" && $2==\"iface_to_loop\"' %s", p, series)
plot for [p in ppms] rows(p) using 3:5 with lines title p." ppm"
set ylabel "rate error against the true clock ratio (ppm)"
plot for [p in ppms] rows(p) using 3:6 with lines title p." ppm"
unset multiplot
