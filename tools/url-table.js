#!/usr/bin/env node
// Writes base/tests/data/url_table.jsonl: how a browser-grade URL parser (Node's URL) reads a list
// of tricky addresses. The URL tests compare our parser with this table; they never run node.
// Run from the repository root: node tools/url-table.js
'use strict';
const fs = require('fs');

const absolute = [
  // plain and normalised http(s)
  'http://example.com', 'http://example.com/', 'https://example.com/feed.xml',
  'HTTP://EXAMPLE.COM/Path/To/Feed', 'HtTpS://ExAmPlE.CoM:443/', 'http://example.com:80/x',
  'http://example.com:8080/x', 'https://example.com:80/', 'http://example.com:/x',
  'http://example.com:0/', 'http://example.com:65535/', 'http://example.com:65536/',
  'http://example.com:00080/', 'http://example.com:8a/', 'http://example.com:-1/',
  'http://example.com:99999999999999999999/', 'https://example.com:443443/',
  '  http://example.com/feed  ', '\t\nhttp://exa\tmple.com/fe\ned\r\n', '\u0000http://example.com/\u001f',
  'http://example.com/feed/', 'http://example.com/feed///', 'http://example.com//feed//',
  'http://example.com/a/b/../c', 'http://example.com/a/./b/.', 'http://example.com/a/b/..',
  'http://example.com/..', 'http://example.com/../../x', 'http://example.com/a/%2e/b',
  'http://example.com/a/%2E%2e/b', 'http://example.com/a/.%2e/b', 'http://example.com/a/%2e./b',
  'http://example.com/a/..%2f/b', 'http://example.com/a\\b\\..\\c', 'http://example.com\\path',
  'http://example.com/a b', 'http://example.com/a"b<c>d`e{f}g|h^i', 'http://example.com/%zz/%41',
  'http://example.com/ü/€/𝄞', 'http://example.com/?ü=€', 'http://example.com/#ü€',
  "http://example.com/?a'b", "foo://example.com/?a'b", 'http://example.com/?a b"c<d>e#f g',
  'http://example.com/?', 'http://example.com/#', 'http://example.com/?#', 'http://example.com/?q=1#',
  'http://example.com/feed?b=2&a=1', 'http://example.com/feed/?id=7', 'http://example.com/feed?x=/a//',
  'http://example.com/p?q#f#g?h', 'http://example.com/#frag ment`', 'http://example.com/p?%zz&%41',
  'http://example.com/%FF/%ff', 'http://example.com/\u007f', 'http://example.com/\u00a0',
  // credentials
  'http://user:pass@example.com/', 'http://user@example.com/', 'http://:pass@example.com/',
  'http://@example.com/', 'http://user:@example.com/', 'http://a@b@example.com/',
  'http://a:b:c@example.com/', 'http://us er:p@ss@example.com/', 'http://ü:€@example.com/',
  'https://user%40x:pa%3Ass@example.com/', 'http://user:pass@/', 'http://@/', 'http://user@',
  'http://a;b=c@example.com/', 'http://[::1]@example.com/',
  // hosts
  'http://EXAMPLE.COM./', 'http://example..com/', 'http://.example.com/', 'http://-example-.com/',
  'http://ex_ample.com/', 'http://ex%41mple.com/', 'http://ex%2fample.com/', 'http://ex%00ample.com/',
  'http://ex%zzample.com/', 'http://exa mple.com/', 'http://exa<mple.com/', 'http://exa^mple.com/',
  'http://exa|mple.com/', 'http://exa%mple.com/', 'http://exa\u007fmple.com/', 'http://exa\u0001mple.com/',
  'http://exa*mple.com/', 'http://exa!$&\'()*+,;=mple.com/', 'http://exa~mple.com/',
  'http://münchen.de/', 'http://MÜNCHEN.DE/', 'http://xn--mnchen-3ya.de/', 'http://XN--MNCHEN-3YA.DE/',
  'http://faß.de/', 'http://βόλος.com/', 'http://ශ්‍රී.com/', 'http://نامه‌ای.com/',
  'http://例え.テスト/', 'http://例え。テスト/', 'http://ｅｘａｍｐｌｅ．ｃｏｍ/', 'http://Ⅻ.example/',
  'http://a\u00adb.com/', 'http://a\u200bb.com/', 'http://a\u200cb.com/', 'http://\ufeffexample.com/',
  'http://xn--/', 'http://xn--a/', 'http://xn--zca.de/', 'http://xn--ZCA.de/', 'http://a.xn--zca/',
  'http://xn--55qx5d.cn/', 'http://xn--nxasmq6b.com/', 'http://xn--0.com/', 'http://xn--aa-.com/',
  'http://ab--cd.com/', 'http://-.com/', 'http://a.-b.c/', 'http://%F0%9F%98%80.com/',
  'http://😀.com/', 'http://%ef%bc%85.com/', 'http://%C3%BC.com/', 'http://%C3.com/',
  'http://\ud800.com/', 'http://\ufffd.com/', 'http://a\u0300.com/', 'http://\u0300a.com/',
  'http://א.com/', 'http://a.א/', 'http://1א.com/', 'http://עברית.com/',
  'http://' + 'a'.repeat(64) + '.com/', 'http://' + 'a.'.repeat(130) + 'com/',
  'http:///example.com/', 'http:example.com/', 'http:/example.com/', 'http:\\\\example.com\\',
  'http:////example.com//', 'https:\\/example.com', 'http://', 'http:', 'http://?', 'http://#',
  'http://:80/', 'http:// /', 'http://%20/', 'http://a:b/', 'http://a:80:80/',
  // IPv4
  'http://127.0.0.1/', 'http://127.1/', 'http://127.0.1/', 'http://2130706433/', 'http://0x7f000001/',
  'http://0177.0.0.1/', 'http://0x7F.0x0.0x0.0x1/', 'http://1.2.3.4./', 'http://1.2.3.4../',
  'http://256.0.0.1/', 'http://1.2.3.256/', 'http://1.2.65536/', 'http://1.2.65535/',
  'http://4294967295/', 'http://4294967296/', 'http://0x100000000/', 'http://1.2.3.4.5/',
  'http://09.1.1.1/', 'http://08/', 'http://0x/', 'http://0x.0x.0/', 'http://0xg/', 'http://1.2.3.09/',
  'http://a.1/', 'http://1.a/', 'http://1.0x/', 'http://foo.09/', 'http://foo.0x4/', 'http://foo.1.2.3/',
  'http://1.2.3.4.example/', 'http://%31%32%37.0.0.1/', 'http://１２７.0.0.1/', 'http://0.0.0.0/',
  'http://999999999999999999999/', 'http://.1.2.3/', 'http://1..2/',
  // IPv6
  'http://[::1]/', 'http://[::1]:8080/', 'http://[0:0:0:0:0:0:0:1]/', 'http://[1:0:0:2::3:0]/',
  'http://[1::]/', 'http://[::]/', 'http://[1:2:3:4:5:6:7:8]/', 'http://[1:2:3:4:5:6:7:8:9]/',
  'http://[1:2:3:4:5:6:7]/', 'http://[::1:2:3:4:5:6:7]/', 'http://[1::2::3]/', 'http://[:1]/',
  'http://[1:]/', 'http://[12345::]/', 'http://[::ffff:192.168.1.1]/', 'http://[::192.168.1.1]/',
  'http://[::1.2.3]/', 'http://[::1.2.3.4.5]/', 'http://[::01.2.3.4]/', 'http://[::256.2.3.4]/',
  'http://[1:2:3:4:5:6:1.2.3.4]/', 'http://[1:2:3:4:5:6:7:1.2.3.4]/', 'http://[ABCD::EF01]/',
  'http://[0:0:1:0:0:1:0:0]/', 'http://[1:0:0:1:0:0:0:1]/', 'http://[::1', 'http://::1]/',
  'http://[::1]x/', 'http://[::%31]/', 'http://[ ::1]/', 'http://[::1]]/', 'http://[[::1]/',
  'http://[::1]:/', 'http://[::1]:65536/', 'http://[v1.x]/', 'http://user@[::1]:81/p',
  // other special and non-special schemes
  'https://example.com/a?b#c', 'ftp://example.com/file', 'ftp://user:pw@example.com:21/',
  'ws://example.com:80/', 'wss://example.com:443/chat', 'file:///etc/passwd', 'file://localhost/x',
  'file://LOCALHOST/x', 'file://host/share/x', 'file:c:/x', 'file:///C|/x/../..', 'file:/x',
  'file:x', 'file:///', 'file://', 'file:', 'FILE:///A:/b/..', 'file://1.2.3.4/x', 'file://h:80/x',
  'mailto:someone@example.com', 'mailto:a b ?x', 'javascript:alert(1)', 'javascript:void(0);#x',
  'data:text/plain,hi there', 'urn:isbn:0451450523', 'tel:+1-201-555-0123', 'about:blank',
  'foo://example.com:80/x', 'foo://EXAMPLE.com/', 'foo://ex%41mple.com/', 'foo://exa mple.com/',
  'foo://ü.com/', 'foo://[::1]/', 'foo://', 'foo:///x', 'foo:/', 'foo:', 'foo:/.//x', 'foo://a/.//x',
  'foo:/..//x', 'foo://host/a/../b', 'foo:/a\\b', 'feed://example.com/rss', 'itpc://example.com/rss',
  'pcast://example.com/rss', 'podcast://example.com/feed', 'git+ssh://git@example.com/r.git',
  'a+b-c.d://x', '1http://example.com/', '+http://example.com/', 'ht tp://example.com/',
  'http%3A//example.com/', 'example.com/feed', 'www.example.com', '//example.com/feed', '/feed',
  '', ' ', 'http', ':', '://example.com', 'localhost:8080/feed', 'example.com:80',
  'sc://ñ.test/', 'sc://%/', 'sc://@/', 'sc://te@s:t@/', 'sc://:/', 'sc://:12/', 'sc://[/',
  'sc://\\/', 'sc://]/', 'sc://x#/', 'sc:\\../', 'non-spec:/.//', 'non-spec:/..//path',
  'http://example.com/\uD83D', 'http://example.com/\u0000x', 'http://example.com?\u0001',
];

const relative = [
  ['/feed', 'http://example.com/a/b'], ['feed', 'http://example.com/a/b'],
  ['feed', 'http://example.com/a/b/'], ['../feed', 'http://example.com/a/b/c'],
  ['../../../../feed', 'http://example.com/a/b'], ['./', 'http://example.com/a/b'],
  ['.', 'http://example.com/a/b'], ['..', 'http://example.com/a/b/c'], ['', 'http://example.com/a?x#y'],
  ['?q=1', 'http://example.com/a/b?x#y'], ['#frag', 'http://example.com/a/b?x#y'],
  ['//other.example/x', 'https://example.com/a'], ['//other.example', 'http://example.com/a'],
  ['///x', 'http://example.com/a'], ['\\\\other\\x', 'http://example.com/a'],
  ['\\x', 'http://example.com/a/b'], ['http:x', 'http://example.com/a/b'],
  ['http:/x', 'http://example.com/a/b'], ['http:', 'http://example.com/a/b?q'],
  ['https:x', 'http://example.com/a/b'], ['https://x.example/', 'http://example.com/'],
  ['ftp://u:p@x.example/', 'http://example.com/'], ['mailto:x@y', 'http://example.com/'],
  ['javascript:alert(1)', 'http://example.com/'], ['  /a b  ', 'http://example.com/'],
  ['/%2e%2E/x', 'http://example.com/a/b'], ['a/%2e%2e/b', 'http://example.com/x/y'],
  ['?a b', 'http://example.com/p'], ['#a b', 'http://example.com/p'],
  ['/p?x#y', 'http://example.com:8080/a'], ['//[::1]:99/', 'http://example.com/'],
  ['x', 'mailto:someone@example.com'], ['#x', 'mailto:someone@example.com'],
  ['#x', 'data:text/plain,hi'], ['x', 'foo://host/a/b'], ['../x', 'foo://host/a/b'],
  ['x', 'foo:/a/b'], ['//h/x', 'foo:/a'], ['/x', 'file:///C:/a/b'], ['x', 'file:///C:/a/b'],
  ['..', 'file:///C:/'], ['/', 'file:///C:/a'], ['D:/x', 'file:///C:/a'], ['//h/x', 'file:///a'],
  ['?q', 'file:///a/b'], ['file:x', 'file:///a/b'], ['x', 'file://host/a'],
  ['http://u@', 'http://example.com/'], ['//@/', 'http://example.com/'],
  ['/feed.rss?id=1#top', 'https://cdn.example.com/podcasts/show/'],
  ['episode%201.mp3', 'https://cdn.example.com/podcasts/show/feed.xml'],
  ['../media/ep 1.mp3', 'https://cdn.example.com/podcasts/show/feed.xml'],
  ['//cdn2.example.com/a.mp3', 'https://cdn.example.com/feed.xml'],
  ['/redirected', 'https://example.com:8443/a/b?c'],
];

// Hosts where Node's own IDNA code is more lenient than UTS #46 as ICU (and browsers using ICU)
// apply it: the table records the standard's answer, a failure, with the reason.
const deviations = {
  'http://xn--aa-.com/': 'a punycode label that decodes to plain ASCII is invalid',
  'http://1א.com/': 'a right-to-left label must not start with a digit (bidi rule)',
};

const out = [];
function record(input, base) {
  input = input.toWellFormed();
  const row = { input, base };
  if (deviations[input]) {
    row.href = null;
    row.note = deviations[input];
    out.push(JSON.stringify(row));
    return;
  }
  try {
    const url = base === null ? new URL(input) : new URL(input, base);
    Object.assign(row, {
      href: url.href, protocol: url.protocol, username: url.username, password: url.password,
      hostname: url.hostname, port: url.port, pathname: url.pathname, search: url.search,
      hash: url.hash,
    });
  } catch (e) {
    row.href = null;
  }
  out.push(JSON.stringify(row));
}
for (const input of absolute) record(input, null);
for (const [input, base] of relative) record(input, base);

// Form encoding as URLSearchParams writes it.
const forms = [['a b', 'c+d'], ['ü€', '&=?#'], ["!'()*-._~", '%20'], ['', ''], ['x', 'line\nbreak']];
for (const [name, value] of forms) {
  out.push(JSON.stringify({ form: [name, value], encoded: new URLSearchParams([[name, value]]).toString() }));
}
// The userinfo percent-encode set as the username setter applies it, and the component set, which
// encodes exactly what encodeURIComponent does: printable ASCII, controls, and text beyond ASCII.
const printable = Array.from({ length: 0x5f }, (_, i) => String.fromCharCode(0x20 + i)).join('');
const controls = Array.from({ length: 0x20 }, (_, i) => String.fromCharCode(i)).join('') + '\u007f';
for (const text of [printable, controls, 'é€𝄞']) {
  const url = new URL('http://example.com/');
  url.username = text;
  out.push(JSON.stringify({ encode: 'userinfo', text, encoded: url.username }));
  out.push(JSON.stringify({ encode: 'component', text, encoded: encodeURIComponent(text) }));
}
fs.writeFileSync('base/tests/data/url_table.jsonl', out.join('\n') + '\n');
console.log(`${out.length} rows`);
