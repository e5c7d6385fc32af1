# The picture of docs/benchmarks.md, from the data files stream_bench writes:
#   gnuplot -e "dir='DIR'; out='OUT.png'" bench/benchmarks.gp
set terminal pngcairo size 1200,480 font "sans,10"
set output out
set multiplot layout 1,2

set title "Bandwidth: achieved / configured"
set logscale x 10
set xlabel "configured rate (bit/s)"
set ylabel "achieved / configured"
set xrange [3e4:3e9]
set format x "10^{%L}"
set yrange [*:*]
set offsets 0, 0, 0.05, 0.05
set grid
set key top left
plot dir."/bandwidth_own.dat" using 1:2 with linespoints title "Quarvelix, one sender", \
     dir."/bandwidth_iperf3.dat" using 1:2 with points pt 7 ps 1.5 title "Quarvelix, iperf3", \
     dir."/bandwidth_iperf3.dat" using 1:3 with points pt 5 ps 1.5 title "trickle, iperf3"

unset logscale x
set autoscale x
set format x "%g"
set title "Overshoot of injected delays (distribution)"
set xlabel "overshoot (µs)"
set ylabel "fraction of calls"
set yrange [0:1]
set logscale x 10
set key bottom right
plot dir."/overshoot_1ms.dat" using 2:1 with lines lw 2 title "library, 1 ms", \
     dir."/overshoot_1ms.dat" using 3:1 with lines dt 2 title "nanosleep, 1 ms", \
     dir."/overshoot_50ms.dat" using 2:1 with lines lw 2 title "library, 50 ms", \
     dir."/overshoot_50ms.dat" using 3:1 with lines dt 2 title "nanosleep, 50 ms"
unset multiplot
