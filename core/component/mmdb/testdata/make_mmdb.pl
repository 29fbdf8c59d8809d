#!/usr/bin/perl
# Writes a tiny country database for the tests: make_mmdb.pl OUTPUT
#   203.0.113.0/24 -> JP, 198.51.100.0/24 -> US, 2001:db8::/32 -> DE
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my $out = shift or die "usage: make_mmdb.pl OUTPUT\n";
my %types = (country => 'map', iso_code => 'utf8_string', names => 'map', en => 'utf8_string');
my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version               => 6,
    record_size              => 24,
    database_type            => 'Vorla-Test-Country',
    languages                => ['en'],
    description              => { en => 'test fixture' },
    remove_reserved_networks => 0,
    alias_ipv6_to_ipv4       => 1,
    map_key_type_callback    => sub { $types{ $_[0] } },
);
my %nets = ('203.0.113.0/24' => 'JP', '198.51.100.0/24' => 'US', '2001:db8::/32' => 'DE');
for my $net (sort keys %nets) {
    $tree->insert_network($net, { country => { iso_code => $nets{$net}, names => { en => $nets{$net} } } });
}
open my $fh, '>:raw', $out or die "open $out: $!\n";
$tree->write_tree($fh);
close $fh or die "close $out: $!\n";
