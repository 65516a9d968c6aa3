<?php
// Oracle for tests/php_vm/value_oracle_test.cpp: reads one case a line
// ("op<TAB>a[<TAB>b]"), writes one result a line. Values travel as
// n (null), b0/b1, i<decimal>, f<16 hex digits of the big-endian IEEE
// double> or fnan, s<hex bytes>; "-" is "not numeric", "!" a thrown error.
error_reporting(0);
ini_set('precision', '-1');  // (string) of a float: shortest round-trip digits

function dec(string $t) {
    switch ($t[0]) {
        case 'n': return null;
        case 'b': return $t[1] === '1';
        case 'i': return (int)substr($t, 1);
        case 'f': return unpack('E', hex2bin(substr($t, 1)))[1];
        case 's': return hex2bin(substr($t, 1));
    }
    throw new Exception("bad value $t");
}

function enc($v): string {
    if ($v === null) return 'n';
    if (is_bool($v)) return $v ? 'b1' : 'b0';
    if (is_int($v)) return 'i' . $v;
    if (is_float($v)) return is_nan($v) ? 'fnan' : 'f' . bin2hex(pack('E', $v));
    if (is_string($v)) return 's' . bin2hex($v);
    throw new Exception('bad result');
}

while (($line = fgets(STDIN)) !== false) {
    $p = explode("\t", rtrim($line, "\n"));
    $a = dec($p[1]);
    $b = isset($p[2]) ? dec($p[2]) : null;
    try {
        switch ($p[0]) {
            case 'numeric': $r = is_numeric($a) ? enc($a + 0) : '-'; break;
            case 'int': $r = enc((int)$a); break;
            case 'float': $r = enc((float)$a); break;
            case 'bool': $r = enc((bool)$a); break;
            case 'arith': $r = enc($a + 0); break;
            case 'str': $r = enc((string)$a); break;
            case 'eq': $r = enc($a == $b); break;
            case 'lt': $r = enc($a < $b); break;
            case 'add': $r = enc($a + $b); break;
            case 'sub': $r = enc($a - $b); break;
            case 'mul': $r = enc($a * $b); break;
            case 'div': $r = enc($a / $b); break;
            case 'mod': $r = enc($a % $b); break;
            case 'xor': $r = enc($a ^ $b); break;
            default: throw new Exception("bad op {$p[0]}");
        }
    } catch (Error $e) {
        $r = '!';
    }
    echo $r, "\n";
}
