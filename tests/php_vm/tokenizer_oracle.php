<?php
// Prints, one per line in our debug rendering, the tokens that our tokenizer
// must give for a PHP file, derived from PHP's own token_get_all. Where the
// file uses a construct that our tokenizer reads differently on purpose, the
// only line is "SKIP <reason>".
//
//   php tokenizer_oracle.php FILE...   (each file's lines follow a line "== FILE")

ini_set('serialize_precision', '-1');

final class Skip extends Exception {}

const KEYWORDS = [
    'if' => 'If', 'else' => 'Else', 'elseif' => 'ElseIf', 'while' => 'While', 'for' => 'For',
    'foreach' => 'ForEach', 'as' => 'As', 'do' => 'Do', 'return' => 'Return', 'function' => 'Function',
    'eval' => 'Eval', 'assert' => 'Assert', 'echo' => 'Echo', 'print' => 'Print', 'define' => 'Define',
    'list' => 'List', 'switch' => 'Switch', 'case' => 'Case', 'default' => 'Default', 'break' => 'Break',
    'continue' => 'Continue', 'goto' => 'Goto', 'global' => 'Global', 'static' => 'Static',
    'isset' => 'Isset', 'unset' => 'Unset', 'empty' => 'Empty', 'die' => 'Die', 'exit' => 'Die',
    'create_function' => 'CreateFunction', 'class' => 'Class', 'interface' => 'Interface',
    'trait' => 'Trait', 'abstract' => 'Abstract', 'extends' => 'Extends', 'implements' => 'Implements',
    'try' => 'Try', 'catch' => 'Catch', 'finally' => 'Finally', 'throw' => 'Throw', 'final' => 'Final',
    'namespace' => 'Namespace', 'use' => 'Use', 'instanceof' => 'Instanceof', 'new' => 'New',
    'include' => 'Include', 'include_once' => 'IncludeOnce', 'require' => 'Require',
    'require_once' => 'RequireOnce', 'endif' => 'EndIf', 'endwhile' => 'EndWhile', 'endfor' => 'EndFor',
    'endforeach' => 'EndForEach', 'endswitch' => 'EndSwitch', 'public' => 'Public',
    'private' => 'Private', 'protected' => 'Protected', 'const' => 'Const', 'and' => 'KeywordAnd',
    'or' => 'KeywordOr', 'xor' => 'KeywordXor',
];

const OPERATORS = [
    '\\' => 'Backslash', '...' => 'Ellipsis', '+' => 'Plus', '-' => 'Minus', '*' => 'Star', '**' => 'Power',
    '/' => 'Slash', '%' => 'Percent', '.' => 'Dot', '&' => 'Amp', '|' => 'Pipe', '^' => 'Caret',
    '~' => 'Tilde', '!' => 'Exclaim', '@' => 'At', '&&' => 'DoubleAmp', '||' => 'DoublePipe',
    '<<' => 'ShiftLeft', '>>' => 'ShiftRight', '==' => 'Eq', '!=' => 'NotEq', '<>' => 'NotEq',
    '===' => 'Identical', '!==' => 'NotIdentical', '<' => 'Lt', '>' => 'Gt', '<=' => 'LtEq', '>=' => 'GtEq',
    '=' => 'Assign', '+=' => 'PlusAssign', '-=' => 'MinusAssign', '*=' => 'StarAssign',
    '/=' => 'SlashAssign', '.=' => 'DotAssign', '&=' => 'AmpAssign', '|=' => 'PipeAssign',
    '^=' => 'CaretAssign', '%=' => 'PercentAssign', '<<=' => 'ShiftLeftAssign', '>>=' => 'ShiftRightAssign',
    '**=' => 'PowerAssign', '??=' => 'NullCoalesceAssign', '++' => 'Increment', '--' => 'Decrement',
    '(' => 'OpenParen', ')' => 'CloseParen', '[' => 'OpenBracket', ']' => 'CloseBracket',
    '{' => 'OpenBrace', '}' => 'CloseBrace', ';' => 'Semicolon', ',' => 'Comma', '=>' => 'Arrow',
    '->' => 'ObjectOp', '::' => 'DoubleColon', '?' => 'Question', ':' => 'Colon', '??' => 'DoubleQuestion',
    '<=>' => ['LtEq', 'Gt'], '?->' => ['Question', 'ObjectOp'],
];

// Names keep their bytes.
function var_name(string $bytes): string {
    return $bytes;
}

// Our quoting of text: printable UTF-8 as it is, bytes that are no UTF-8 as \xHH.
function quoted(string $text): string {
    if (!preg_match('/[\x80-\xff]/', $text)) return json_encode($text, JSON_UNESCAPED_SLASHES);
    $out = '"';
    $n = strlen($text);
    for ($i = 0; $i < $n;) {
        if (!preg_match('/\G(?:[\x00-\x7f]|[\xc2-\xdf][\x80-\xbf]|\xe0[\xa0-\xbf][\x80-\xbf]|[\xe1-\xec\xee\xef][\x80-\xbf]{2}'
                        . '|\xed[\x80-\x9f][\x80-\xbf]|\xf0[\x90-\xbf][\x80-\xbf]{2}|[\xf1-\xf3][\x80-\xbf]{3}|\xf4[\x80-\x8f][\x80-\xbf]{2})/',
                        $text, $m, 0, $i)) {
            $out .= sprintf('\\x%02X', ord($text[$i]));
            $i++;
            continue;
        }
        $c = $m[0];
        $i += strlen($c);
        $cp = ord($c[0]) & [0x7f, 0x1f, 0x0f, 0x07][strlen($c) - 1];
        for ($k = 1; $k < strlen($c); $k++) $cp = ($cp << 6) | (ord($c[$k]) & 0x3f);
        $map = ['"' => '\\"', '\\' => '\\\\', "\t" => '\\t', "\r" => '\\r', "\n" => '\\n', "\0" => '\\0'];
        if (isset($map[$c])) $out .= $map[$c];
        elseif ($cp < 0x20 || $cp == 0x7f || ($cp >= 0x80 && $cp < 0xa0) || $cp == 0xad || ($cp >= 0x200b && $cp <= 0x200f)
                || ($cp >= 0x2028 && $cp <= 0x202e) || ($cp >= 0x2060 && $cp <= 0x2064) || $cp == 0xfeff || $cp == 0xfffe
                || $cp == 0xffff) $out .= sprintf('\\u{%x}', $cp);
        else $out .= $c;
    }
    return $out . '"';
}

function text_payload(string $kind, string $text): string {
    return $kind . '(' . quoted($text) . ')';
}

function bytes_payload(string $kind, string $bytes): string {
    return $kind . '([' . ($bytes === '' ? '' : implode(', ', array_map('ord', str_split($bytes)))) . '])';
}

function word(string $w): string {
    return KEYWORDS[strtolower($w)] ?? text_payload('Identifier', var_name($w));
}

// Shortest round-trip digits; exponent form below 1e-4 and from 1e16 up.
function float_repr(float $v): string {
    if (is_nan($v)) return 'NaN';
    if (is_infinite($v)) return $v < 0 ? '-inf' : 'inf';
    $s = var_export($v, true);  // shortest digits, PHP's own layout
    $neg = $s[0] === '-';
    if ($neg) $s = substr($s, 1);
    $exp = 0;
    if (($e = stripos($s, 'e')) !== false) {
        $exp = (int)substr($s, $e + 1);
        $s = substr($s, 0, $e);
    }
    $dot = strpos($s, '.');
    $int = $dot === false ? $s : substr($s, 0, $dot);
    $frac = $dot === false ? '' : substr($s, $dot + 1);
    $digits = ltrim($int . $frac, '0');
    $point = strlen($int) + $exp - (strlen($int . $frac) - strlen($digits));  // digits before the point
    $digits = rtrim($digits, '0');
    if ($digits === '') return ($neg ? '-' : '') . '0.0';
    $a = abs($v);
    if ($a < 1e-4 || $a >= 1e16) {
        $m = $digits[0] . (strlen($digits) > 1 ? '.' . substr($digits, 1) : '');
        return ($neg ? '-' : '') . $m . 'e' . ($point - 1);
    }
    if ($point <= 0) $out = '0.' . str_repeat('0', -$point) . $digits;
    elseif ($point >= strlen($digits)) $out = $digits . str_repeat('0', $point - strlen($digits)) . '.0';
    else $out = substr($digits, 0, $point) . '.' . substr($digits, $point);
    return ($neg ? '-' : '') . $out;
}

function literal_value(string $code) {
    try {
        return eval('return ' . $code . ';');
    } catch (Throwable $e) {
        throw new Skip('literal PHP rejects: ' . $code);
    }
}

final class Mapper {
    private array $t;
    private int $i = 0;
    public array $out = [];

    public function __construct(string $src) {
        foreach (token_get_all($src) as $tok)
            $this->t[] = is_array($tok) ? [$tok[0], $tok[1]] : [null, $tok];
        $this->t[] = [null, null];
    }

    private function id(int $k = 0) { return $this->t[$this->i + $k][0]; }
    private function text(int $k = 0) { return $this->t[$this->i + $k][1]; }

    public function run(): void {
        // Text before the first open tag is dropped.
        while ($this->text() !== null && $this->id() === T_INLINE_HTML) $this->i++;
        if ($this->id() !== T_OPEN_TAG && $this->id() !== T_OPEN_TAG_WITH_ECHO)
            throw new Skip('no open tag');
        for (; $this->text() !== null; $this->i++) {
            if ($this->one()) return;
        }
    }

    // Maps the token at i (and what belongs to it); true when mapping ends early.
    private function one(): bool {
        $id = $this->id();
        $text = $this->text();
        switch ($id) {
            case T_WHITESPACE: case T_COMMENT: case T_DOC_COMMENT:
                return false;
            case T_OPEN_TAG:
                if (strncmp($text, '<?php', 5) !== 0) throw new Skip('open tag spelt ' . trim($text));
                return false;
            case T_OPEN_TAG_WITH_ECHO:
                $this->out[] = 'Echo';
                return false;
            case T_CLOSE_TAG:
                // Our inline text keeps the line break that PHP counts to the close tag.
                $html = substr($text, 2);
                if ($this->id(1) === T_INLINE_HTML) $html .= $this->t[++$this->i][1];
                $this->out[] = $html !== '' ? bytes_payload('InlineHtml', $html) : 'Semicolon';
                return false;
            case T_INLINE_HTML:
                return false;
            case T_ATTRIBUTE:
                throw new Skip('attribute');
            case T_HALT_COMPILER:
                $this->out[] = text_payload('Identifier', $text);
                return true;
            case T_VARIABLE:
                $this->out[] = text_payload('Variable', var_name(substr($text, 1)));
                return false;
            case T_LNUMBER:
                if (str_contains($text, '_')) throw new Skip('numeric separator');
                if (preg_match('/^0[oO]/', $text)) throw new Skip('explicit octal');
                $this->out[] = 'IntLiteral(' . literal_value($text) . ')';
                return false;
            case T_DNUMBER:
                if (str_contains($text, '_')) throw new Skip('numeric separator');
                if (preg_match('/^0[xXbB]/', $text) || !preg_match('/[.eE]/', $text)) {
                    $this->out[] = 'IntLiteral(0)';  // integer overflow: no promotion to float
                } elseif (preg_match('/\.$|\.[eE]/', $text)) {
                    throw new Skip('float without fraction digits: ' . $text);
                } else {
                    $this->out[] = 'FloatLiteral(' . float_repr((float)literal_value($text)) . ')';
                }
                return false;
            case T_CONSTANT_ENCAPSED_STRING:
                if ($text[0] === 'b' || $text[0] === 'B') throw new Skip('binary string prefix');
                $this->out[] = bytes_payload('StringLiteral', literal_value($text));
                return false;
            case T_START_HEREDOC:
                $this->heredoc();
                return false;
            case T_NAME_QUALIFIED: case T_NAME_FULLY_QUALIFIED: case T_NAME_RELATIVE:
                foreach (preg_split('/(\\\\)/', $text, -1, PREG_SPLIT_DELIM_CAPTURE | PREG_SPLIT_NO_EMPTY) as $part)
                    $this->out[] = $part === '\\' ? 'Backslash' : word($part);
                return false;
            case T_INT_CAST: case T_DOUBLE_CAST: case T_STRING_CAST: case T_ARRAY_CAST:
            case T_OBJECT_CAST: case T_BOOL_CAST: case T_UNSET_CAST:
                // Casts are left to the parser: a parenthesised name.
                $this->out[] = 'OpenParen';
                $this->out[] = word(trim($text, "() \t\n\r"));
                $this->out[] = 'CloseParen';
                return false;
        }
        if ($text === '"') {
            $this->interpolated();
            return false;
        }
        if ($text === '`') {
            $raw = '';
            for ($this->i++; $this->text() !== '`'; $this->i++) {
                if ($this->text() === null) throw new Skip('unterminated backtick');
                $raw .= $this->text();
            }
            $this->out[] = bytes_payload('StringLiteral', $raw);
            return false;
        }
        if ($text === '$') {
            $next = $this->text(1);
            if ($this->id(1) !== T_VARIABLE && $next !== '$' && $next !== '{') throw new Skip('lone dollar');
            $this->out[] = 'VariableVariable';
            return false;
        }
        if (array_key_exists($text, OPERATORS)) {
            foreach ((array)OPERATORS[$text] as $k) $this->out[] = $k;
            return false;
        }
        if (preg_match('/^[A-Za-z_\x80-\xff][A-Za-z0-9_\x80-\xff]*(\s+[A-Za-z_][A-Za-z0-9_]*)*$/', $text)) {
            foreach (preg_split('/\s+/', $text) as $w) $this->out[] = word($w);
            return false;
        }
        throw new Skip('unmapped token ' . ($id === null ? $text : token_name($id)));
    }

    private function heredoc(): void {
        $start = $this->text();
        if (!preg_match('/^<<<[ \t]*(["\']?)[A-Za-z0-9_]+\1\r?\n$/', $start, $m)) throw new Skip('heredoc opening ' . trim($start));
        $nowdoc = $m[1] === "'";
        // The closing label's blanks are the indentation of every body line.
        $j = $this->i + 1;
        while ($this->t[$j][0] !== T_END_HEREDOC) {
            if ($this->t[$j][1] === null) throw new Skip('unterminated heredoc');
            $j++;
        }
        $indent = substr($this->t[$j][1], 0, strspn($this->t[$j][1], " \t"));
        $first = $this->i + 1;
        $value = function (string $text, int $at) use ($nowdoc, $indent, $first, $j): string {
            // The part alone as a heredoc of its own: at the start of a line
            // when it starts one, ending its last line when it ends the body.
            $label = $nowdoc ? "'__ORACLE_PART__'" : '__ORACLE_PART__';
            $code = "return <<<$label\n" . ($at === $first ? '' : $indent) . $text . ($at === $j - 1 ? '' : "\n")
                  . $indent . "__ORACLE_PART__;\n";
            try {
                return eval($code);
            } catch (Throwable $e) {
                throw new Skip('heredoc part PHP rejects');
            }
        };
        $this->interpolated(T_END_HEREDOC, $value);
    }

    // The parts of a double-quoted string or a heredoc body: literal runs and
    // interpolated expressions joined by Dot, grouped in parentheses when
    // there are two or more parts.
    private function interpolated($closer = '"', ?callable $value = null): void {
        $value ??= fn(string $text, int $at) => literal_value('"' . $text . '"');
        $parts = [];
        $buf = '';
        $flush = function () use (&$parts, &$buf) {
            if ($buf !== '') $parts[] = [bytes_payload('StringLiteral', $buf)];
            $buf = '';
        };
        $add_var = function (array $tokens) use (&$parts, $flush) {
            $flush();
            $parts[] = $tokens;
        };
        for ($this->i++; $closer === '"' ? $this->text() !== '"' : $this->id() !== $closer; $this->i++) {
            $id = $this->id();
            $text = $this->text();
            if ($text === null) throw new Skip('unterminated string');
            if ($id === T_ENCAPSED_AND_WHITESPACE) {
                $buf .= $value($text, $this->i);
            } elseif ($id === T_VARIABLE) {
                $tokens = [text_payload('Variable', var_name(substr($text, 1)))];
                if ($this->text(1) === '[') {
                    // One key, as PHP reads it there.
                    $k = 2;
                    $neg = $this->text($k) === '-';
                    if ($neg) $k++;
                    $kid = $this->id($k);
                    $key = $this->text($k);
                    if ($kid === T_NUM_STRING) {
                        $key = ($neg ? '-' : '') . $key;
                        $tokens[] = 'OpenBracket';
                        $tokens[] = preg_match('/^-?(0|[1-9][0-9]*)$/', $key) && $key !== '-0' && (string)(int)$key === $key
                            ? 'IntLiteral(' . $key . ')' : bytes_payload('StringLiteral', $key);
                    } elseif ($kid === T_STRING && !$neg) {
                        $tokens[] = 'OpenBracket';
                        $tokens[] = bytes_payload('StringLiteral', $key);
                    } elseif ($kid === T_VARIABLE && !$neg) {
                        $tokens[] = 'OpenBracket';
                        $tokens[] = text_payload('Variable', var_name(substr($key, 1)));
                    } else {
                        throw new Skip('interpolated index ' . $key);
                    }
                    $tokens[] = 'CloseBracket';
                    $this->i += $k + 1;
                } elseif ($this->id(1) === T_OBJECT_OPERATOR) {
                    $tokens[] = 'ObjectOp';
                    $tokens[] = text_payload('Identifier', var_name($this->text(2)));
                    $this->i += 2;
                } elseif ($this->id(1) === T_NULLSAFE_OBJECT_OPERATOR) {
                    throw new Skip('nullsafe interpolation');
                }
                $add_var($tokens);
            } elseif ($id === T_CURLY_OPEN) {
                $add_var(['OpenParen', ...$this->embedded(), 'CloseParen']);
            } elseif ($id === T_DOLLAR_OPEN_CURLY_BRACES) {
                if ($this->id(1) === T_STRING_VARNAME && $this->text(2) === '}') {
                    $add_var([text_payload('Variable', var_name($this->text(1)))]);
                    $this->i += 2;
                } elseif ($this->id(1) === T_STRING_VARNAME && $this->text(2) === '[') {
                    $var = text_payload('Variable', var_name($this->text(1)));
                    $this->i++;
                    $add_var(['OpenParen', $var, ...$this->embedded(), 'CloseParen']);
                } elseif ($this->id(1) === T_WHITESPACE || $this->text(1) === '}') {
                    throw new Skip('${ with a blank');
                } else {
                    $add_var(['VariableVariable', 'OpenBrace', ...$this->embedded(), 'CloseBrace']);
                }
            } else {
                throw new Skip('unmapped string part ' . ($id === null ? $text : token_name($id)));
            }
        }
        $flush();
        if (count($parts) === 0) {
            $this->out[] = bytes_payload('StringLiteral', '');
            return;
        }
        if (count($parts) === 1 && !str_starts_with($parts[0][0], 'StringLiteral')) {
            array_push($this->out, ...$parts[0]);
            return;
        }
        $grouped = count($parts) >= 2;
        if ($grouped) $this->out[] = 'OpenParen';
        foreach ($parts as $n => $p) {
            if ($n) $this->out[] = 'Dot';
            array_push($this->out, ...$p);
        }
        if ($grouped) $this->out[] = 'CloseParen';
    }

    // Our tokens of the code after i up to the "}" that closes it (i ends there).
    private function embedded(): array {
        $saved = $this->out;
        $this->out = [];
        $depth = 0;
        for ($this->i++; ; $this->i++) {
            $text = $this->text();
            if ($text === null) throw new Skip('unterminated interpolation');
            if ($text === '}' && $depth === 0) break;
            if ($text === '{') $depth++;
            if ($text === '}') $depth--;
            if ($this->one()) throw new Skip('halt inside a string');
        }
        $tokens = $this->out;
        $this->out = $saved;
        return $tokens;
    }
}

foreach (array_slice($argv, 1) as $file) {
    echo '== ', $file, "\n";
    $m = new Mapper(file_get_contents($file));
    try {
        $m->run();
    } catch (Skip $e) {
        echo 'SKIP ', $e->getMessage(), "\n";
        continue;
    }
    foreach ($m->out as $line) echo $line, "\n";
    echo "Eof\n";
}
