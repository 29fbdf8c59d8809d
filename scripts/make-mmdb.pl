#!/usr/bin/perl
# Writes a MaxMind country database from tor-geoipdb's range files:
#   make-mmdb.pl GEOIP GEOIP6 OUTPUT
# Lines are "first,last,CC" (IPv4 as integers, IPv6 as addresses); "??" ranges are left out,
# and so are ranges inside the IPv6 blocks that the database aliases to IPv4 (6to4).
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my ($v4, $v6, $out) = @ARGV;
die "usage: make-mmdb.pl GEOIP GEOIP6 OUTPUT\n" unless $out;
my %types = (country => 'map', iso_code => 'utf8_string');
my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version               => 6,
    record_size              => 24,
    database_type            => 'Vorla-Country',
    languages                => ['en'],
    description              => { en => 'country ranges from tor-geoipdb' },
    remove_reserved_networks => 0,
    alias_ipv6_to_ipv4       => 1,
    map_key_type_callback    => sub { $types{ $_[0] } },
);

sub ranges {
    my ($path, $each) = @_;
    open my $fh, '<', $path or die "open $path: $!\n";
    while (my $line = <$fh>) {
        next if $line =~ /^#/;
        chomp $line;
        my ($first, $last, $cc) = split /,/, $line;
        next if !defined $cc || $cc eq '??';
        $each->($first, $last, $cc);
    }
    close $fh;
}

my $dotted = sub { join '.', unpack('C4', pack('N', $_[0])) };
ranges($v4, sub { $tree->insert_range($dotted->($_[0]), $dotted->($_[1]), { country => { iso_code => $_[2] } }) });
ranges($v6, sub {
    return if $_[0] =~ /^2002:/i;
    $tree->insert_range($_[0], $_[1], { country => { iso_code => $_[2] } });
});
open my $fh, '>:raw', $out or die "open $out: $!\n";
$tree->write_tree($fh);
close $fh or die "close $out: $!\n";
