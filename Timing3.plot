set output 'Timing3.svg
set terminal svg
set multiplot
set grid
set title "Clients end date"
set xlabel "audio cycles"
set ylabel "usec"
plot "/tmp/orvel-sound-RhsCiT/prof.log" using 1 title "Audio period" with lines, "/tmp/orvel-sound-RhsCiT/prof.log" using 8 title "pacat/46" with lines
unset multiplot
unset output
