#!/usr/bin/perl
# The script a user would write for the same repair: read each file whole,
# split it on CR LF, cut lines to 254 bytes, drop empty lines, and write the
# file back only when something was cut.
use strict;
use warnings;

for my $name (glob '*.tic') {
  print "$name\n";
  open(my $in, '<:raw', $name) or do { print "! failed to read file\n"; next };
  my $content = do { local $/; <$in> };
  close $in;
  my $cut = 0;
  my $out = '';
  for my $line (split /\r\n/, $content) {
    next if $line eq '';
    if (length($line) > 254) {
      $line = substr($line, 0, 254);
      $cut = 1;
    }
    $out .= "$line\r\n";
  }
  next unless $cut;
  print "fixed\n";
  open(my $o, '>:raw', $name) or do { print "! failed to write file\n"; next };
  print $o $out;
  close $o or print "! failed to write file\n";
}
