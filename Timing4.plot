set output 'Timing4.svg
set terminal svg
set multiplot
set grid
set title "Clients scheduling latency"
set xlabel "audio cycles"
set ylabel "usec"
plot "/tmp/orvel-sound-RhsCiT/prof.log" using 9 title "pacat/46" with lines
unset multiplot
unset output
