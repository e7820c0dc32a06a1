#!/usr/bin/perl
# The power-cut suite's helpers (tests/power_cut_test.sh), over the log of a
# recording disk (tests/recording_disk.cpp):
#
#   stamp COUNT           copies standard input to standard output, each line
#                         after the number read from the file COUNT when the
#                         line arrived, and a tab
#   durable LOG STAMPED   for each "fixed" line of the stamped report: the
#                         name and the last flush logged before the line
#                         came (0 if none)
#   reported EXPECT STAMPED
#                         whether the recorded run repaired what it had to:
#                         every name of EXPECT/manifest that needs repair
#                         (one name at least of a file with several) is
#                         reported fixed, and nothing failed; one line per
#                         fault
#   plan LOG FROM TO SEED TORN
#                         the crash states of the records FROM+1..TO, one a
#                         line: the state at the last flush up to FROM and at
#                         every flush after it, and in each span after one
#                         of these flushes, TORN times two torn states: a
#                         cut prefix of the 4 KiB pieces written in the
#                         span, and a random set of them (seeded). A line
#                         is "LAST KIND ARG END": every record up to flush
#                         LAST, and of the span up to record END, nothing
#                         (KIND flush), the first ARG pieces (prefix) or
#                         the set seeded by ARG (random)
#   build LOG CURRENT OUT LAST KIND ARG END
#                         brings the image CURRENT forward to record LAST
#                         (it remembers where it stands in CURRENT.at; plans
#                         go forward only), copies it to OUT and writes the
#                         pieces of the state into OUT
#   check DIR EXPECT DURABLE LAST TORN
#                         the checks of one crash state, mounted at DIR:
#                         each name of EXPECT/manifest holds its old or its
#                         repaired bytes, or, for a file overwritten in
#                         place, neither beside a repaired copy
#                         (such names are written to TORN); each name whose
#                         "fixed" came after a flush up to LAST holds the
#                         repaired bytes. One line per fault: the check
#                         (whole, durable), a tab, what is wrong
#   rerun DIR EXPECT TORN REPORT
#                         the checks after a rerun in the state: each name
#                         repaired, or refused beside a complete repaired
#                         copy of its file; none of the names in TORN
#                         reported fixed. One line per fault: "rerun", a
#                         tab, what is wrong
# EXPECT holds, for each NAME of the manifest ("NAME KIND FILE", KIND one of
# plain, clean, linked, symlink; names of one file share FILE, and a
# symbolic link's FILE is its target), NAME.old and NAME.new.
use strict;
use warnings;
use Fcntl qw(SEEK_SET O_RDWR);

my $Piece = 4096;

sub slurp {
  my ($name) = @_;
  open(my $f, '<:raw', $name) or return undef;
  local $/;
  my $bytes = <$f>;
  return defined $bytes ? $bytes : '';
}

# The records of LOG: [kind, offset, length, where its bytes are in LOG].
sub records {
  my ($log) = @_;
  open(my $f, '<:raw', $log) or die "$log: $!\n";
  my @records = (undef);    # numbered from 1, as the disk counts them
  my $at = 0;
  while (read($f, my $header, 24) == 24) {
    my ($kind, $offset, $length) = unpack 'a1 x7 Q< Q<', $header;
    $at += 24;
    push @records, [$kind, $offset, $length, $at];
    if ($kind eq 'W') {
      $at += $length;
      seek($f, $at, SEEK_SET) or die "$log: $!\n";
    }
  }
  return @records;
}

sub flushes { my @r = @_; return grep { defined $r[$_] && $r[$_][0] eq 'F' } 0 .. $#r; }

# The 4 KiB pieces (of the disk's offsets) written by records FROM..TO, in
# the order written: [record, offset, length].
sub pieces {
  my ($records, $from, $to) = @_;
  my @pieces;
  for my $n ($from .. $to) {
    my ($kind, $offset, $length) = @{$records->[$n]};
    next if $kind eq 'F';
    if ($kind eq 'Z') {
      push @pieces, [$n, $offset, $length];
      next;
    }
    my $end = $offset + $length;
    while ($offset < $end) {
      my $next = ($offset - $offset % $Piece) + $Piece;
      $next = $end if $next > $end;
      push @pieces, [$n, $offset, $next - $offset];
      $offset = $next;
    }
  }
  return @pieces;
}

# Writes into IMAGE the LENGTH bytes at disk offset OFFSET of record N,
# taken from the log LOGF.
sub apply {
  my ($image, $logf, $records, $n, $offset, $length) = @_;
  my ($kind, $start, undef, $at) = @{$records->[$n]};
  return if $kind eq 'F';
  if ($kind eq 'Z') {
    # A hole where the system has one (FALLOC_FL_PUNCH_HOLE |
    # FALLOC_FL_KEEP_SIZE), so that a discarded range keeps the images small.
    require 'syscall.ph';
    return if syscall(&SYS_fallocate, fileno($image), 3, $offset, $length) == 0;
    sysseek($image, $offset, SEEK_SET) or die "seek: $!\n";
    while ($length > 0) {
      my $step = $length < 1 << 20 ? $length : 1 << 20;
      syswrite($image, "\0" x $step) == $step or die "write: $!\n";
      $length -= $step;
    }
    return;
  }
  sysseek($image, $offset, SEEK_SET) or die "seek: $!\n";
  sysseek($logf, $at + $offset - $start, SEEK_SET) or die "seek: $!\n";
  sysread($logf, my $bytes, $length) == $length or die "short log\n";
  syswrite($image, $bytes) == $length or die "write: $!\n";
}

# The pieces of a torn state, in the order written.
sub chosen {
  my ($records, $last, $kind, $arg, $end) = @_;
  my @pieces = pieces($records, $last + 1, $end);
  return () if $kind eq 'flush';
  return @pieces[0 .. $arg - 1] if $kind eq 'prefix';
  srand $arg;
  return grep { rand() < 0.5 } @pieces;
}

my $command = shift // '';

if ($command eq 'stamp') {
  my ($count) = @ARGV;
  $| = 1;
  my ($rest, $stamp) = ('', 0);
  while (sysread STDIN, my $chunk, 65536) {
    # Read as soon as the bytes came, so that a stamp is never later than
    # it has to be: the later the stamp, the fewer states check the line.
    $stamp = slurp($count) // die "$count: $!\n";
    $stamp =~ s/\s+//g;
    $rest .= $chunk;
    while ($rest =~ s/^([^\n]*\n)//) { print "$stamp\t$1" }
  }
  print "$stamp\t$rest\n" if length $rest;
} elsif ($command eq 'durable') {
  my ($log, $stamped) = @ARGV;
  my @flushes = flushes(records($log));
  open(my $f, '<', $stamped) or die "$stamped: $!\n";
  my $name;
  while (<$f>) {
    chomp;
    my ($stamp, $line) = split /\t/, $_, 2;
    if ($line eq 'fixed') {
      my ($last) = reverse grep { $_ <= $stamp } @flushes;
      print "$name ", $last // 0, "\n";
    } elsif ($line !~ /^! /) {
      $name = $line;
    }
  }
} elsif ($command eq 'reported') {
  my ($expect, $stamped) = @ARGV;
  my (%fixed, %needs, %seen, $name);
  open(my $f, '<', $stamped) or die "$stamped: $!\n";
  while (<$f>) {
    chomp;
    my (undef, $line) = split /\t/, $_, 2;
    if ($line eq 'fixed') { $fixed{$name} = 1 }
    elsif ($line =~ /^! /) { print "$name: $line\n" }
    else { $name = $line; $seen{$name}++ }
  }
  open(my $m, '<', "$expect/manifest") or die "$expect/manifest: $!\n";
  while (<$m>) {
    my ($n, $kind, $file) = split;
    if ($kind eq 'clean') {
      print "$n, a clean file, was reported fixed\n" if $fixed{$n};
    } elsif ($kind eq 'linked') {
      $needs{$file} ||= $fixed{$n};
    } elsif (!$fixed{$n}) {
      print "$n was not reported fixed (its name came ", $seen{$n} // 0, " times)\n";
    }
  }
  print "no name of $_ was reported fixed\n" for grep { !$needs{$_} } sort keys %needs;
} elsif ($command eq 'plan') {
  my ($log, $from, $to, $seed, $torn) = @ARGV;
  my @records = records($log);
  my @flushes = flushes(@records);
  my ($start) = reverse grep { $_ <= $from } @flushes;
  my @points = (($start // 0), grep { $_ > $from && $_ <= $to } @flushes);
  srand $seed;
  my %planned;
  # A state drawn twice is checked once.
  my $plan = sub { print $_[0] unless $planned{$_[0]}++ };
  for my $i (0 .. $#points) {
    my $point = $points[$i];
    my $end = $i < $#points ? $points[$i + 1] - 1 : $to;
    $plan->("$point flush 0 $end\n");
    my $count = () = pieces(\@records, $point + 1, $end);
    next if $count == 0;
    # Cuts inside the span, never at its ends (those are the states at
    # its flushes), unless it has a single piece.
    for (1 .. $torn) {
      $plan->("$point prefix " . ($count > 1 ? 1 + int rand($count - 1) : 1) . " $end\n");
      $plan->("$point random " . int(rand(1 << 30)) . " $end\n") if $count > 1;
    }
  }
} elsif ($command eq 'build') {
  my ($log, $current, $out, $last, $kind, $arg, $end) = @ARGV;
  my @records = records($log);
  open(my $logf, '<:raw', $log) or die "$log: $!\n";
  my $at = slurp("$current.at") // 0;
  die "$current stands at $at, past $last\n" if $at > $last;
  sysopen(my $image, $current, O_RDWR) or die "$current: $!\n";
  apply($image, $logf, \@records, $_, @{$records[$_]}[1, 2]) for $at + 1 .. $last;
  close $image or die "$current: $!\n";
  open(my $mark, '>', "$current.at") or die "$current.at: $!\n";
  print $mark $last;
  close $mark;
  system('cp', '--sparse=always', $current, $out) == 0 or die "cp failed\n";
  sysopen($image, $out, O_RDWR) or die "$out: $!\n";
  apply($image, $logf, \@records, @$_) for chosen(\@records, $last, $kind, $arg, $end);
  close $image or die "$out: $!\n";
} elsif ($command eq 'check' || $command eq 'rerun') {
  my ($dir, $expect) = @ARGV;
  my (@names, %kind, %file, %names_of);
  open(my $m, '<', "$expect/manifest") or die "$expect/manifest: $!\n";
  while (<$m>) {
    my ($name, $kind, $file) = split;
    push @names, $name;
    $kind{$name} = $kind;
    $file{$name} = $file;
    push @{$names_of{$file}}, $name;
  }
  my %old = map { $_ => slurp("$expect/$_.old") } @names;
  my %new = map { $_ => slurp("$expect/$_.new") } @names;
  # Whether a repaired copy of NAME's file lies beside any of its
  # names.
  my $copied = sub {
    my ($name) = @_;
    for my $other (@{$names_of{$file{$name}}}) {
      for my $copy (glob "\Q$dir/$other\E.*.repaired.tmp") {
        my $bytes = slurp($copy);
        return 1 if defined $bytes && $bytes eq $new{$name};
      }
    }
    return 0;
  };
  my $describe = sub {
    my ($bytes, $name) = @_;
    return 'nothing (it is gone)' unless defined $bytes;
    my $length = length($bytes) < length($new{$name}) ? length($bytes) : length($new{$name});
    my ($same) = (substr($bytes, 0, $length) ^ substr($new{$name}, 0, $length)) =~ /^(\0*)/;
    return length($bytes) . " bytes, the first " . length($same) . " as repaired";
  };
  if ($command eq 'check') {
    my ($durable, $last, $torn) = @ARGV[2 .. 4];
    my %durable_from;
    open(my $d, '<', $durable) or die "$durable: $!\n";
    while (<$d>) { my ($name, $flush) = split; $durable_from{$name} //= $flush; }
    open(my $t, '>', $torn) or die "$torn: $!\n";
    for my $name (@names) {
      if ($kind{$name} eq 'symlink' && (readlink("$dir/$name") // '') ne $file{$name}) {
        print "whole\t$name is no longer a link to $file{$name}\n";
        next;
      }
      my $bytes = slurp("$dir/$name");
      my $whole = defined $bytes && ($bytes eq $old{$name} || $bytes eq $new{$name});
      if (!$whole) {
        if ($kind{$name} eq 'linked' && defined $bytes && $copied->($name)) {
          print $t "$name\n";
        } else {
          print "whole\t$name holds neither its old nor its repaired bytes, but ",
            $describe->($bytes, $name), ", and no repaired copy lies beside it\n";
        }
      }
      my $from = $durable_from{$name};
      if (defined $from && $last >= $from && !(defined $bytes && $bytes eq $new{$name})) {
        print "durable\t$name was reported fixed after flush $from, and at flush $last holds ",
          $describe->($bytes, $name), "\n";
      }
    }
    close $t;
  } else {
    my ($torn, $report) = @ARGV[2, 3];
    my %torn = map { chomp; $_ => 1 } do { open(my $t, '<', $torn) or die; <$t> };
    my (%lines, $name);
    open(my $r, '<', $report) or die "$report: $!\n";
    while (<$r>) {
      chomp;
      if (/^(fixed$|! )/) { push @{$lines{$name}}, $_ if defined $name; next }
      $name = $_;
      $lines{$name} //= [];
    }
    for my $name (@names) {
      my $said = join ', ', $name, @{$lines{$name} // ['(not visited)']};
      if ($torn{$name} && grep { $_ eq 'fixed' } @{$lines{$name} // []}) {
        print "rerun\tthe rerun read $name half written and reported it fixed ($said)\n";
      }
      my $bytes = slurp("$dir/$name");
      next if defined $bytes && $bytes eq $new{$name};
      my $refused = grep { $_ eq '! failed to read file' } @{$lines{$name} // []};
      next if $refused && $copied->($name);
      print "rerun\tafter the rerun $name holds ", $describe->($bytes, $name),
        ", and is not refused beside a repaired copy ($said)\n";
    }
  }
} else {
  die "usage: crash_states.pl stamp|durable|plan|build|check|rerun ...\n";
}
