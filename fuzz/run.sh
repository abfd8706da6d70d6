#!/usr/bin/env bash
# Builds the fuzz targets in their own folder (clang-16, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for FUZZ_SECONDS. The corpus lives in the build folder
# only: it is seeded on every run from the test fixtures, the string literals of the readers' tests,
# the small seeds below and what qv_fuzz_seeds makes with the tests' helpers, and keeps what earlier
# runs found. A crash leaves its input in <build>/fuzz-crashes/ and fails the run.
#
# Environment: FUZZ_SECONDS (default 180) per target, FUZZ_BUILD_DIR (build-fuzz), JOBS (build jobs),
# FUZZ_TARGETS (a space-separated subset, e.g. "cron multipart").
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
seconds=${FUZZ_SECONDS:-180}
jobs=${JOBS:-$(nproc)}
all_targets="json_records config cron multipart http_head vault_file sse ndjson ollama_stream relay_frame voice_frame mcp_stdio
  csv_import s3_listing device_flow webauthn whisper_model"
targets=${FUZZ_TARGETS:-$all_targets}

# name:max_len — a little above the largest input each reader meets in a realistic case (the
# whisper model: the whole tiny test model, most of it its token embedding).
declare -A max_len=(
  [json_records]=16384 [config]=16384 [cron]=256 [multipart]=8192 [http_head]=8192 [vault_file]=16384
  [sse]=16384 [ndjson]=16384 [ollama_stream]=16384 [relay_frame]=8192 [voice_frame]=4096 [mcp_stdio]=8192 [csv_import]=16384
  [s3_listing]=16384 [device_flow]=4096 [webauthn]=4096 [whisper_model]=2000000)

for t in $targets; do
  [ -n "${max_len[$t]:-}" ] || { echo "fuzz: unknown target '$t' (known: ${!max_len[*]})" >&2; exit 2; }
done

if [ ! -f "$build/build.ninja" ]; then
  CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQV_FUZZ=ON -DQV_SANITIZE=address,undefined >/dev/null
fi
# Only the selected targets, so that a reader's own target builds without the whole gateway.
build_targets=()
for t in $targets; do build_targets+=("qv_fuzz_$t"); done
case " $targets " in *" webauthn "* | *" whisper_model "*) build_targets+=(qv_fuzz_seeds) ;; esac
cmake --build "$build" -j "$jobs" --target "${build_targets[@]}"

# ---- seeds ----

corpus="$build/fuzz-corpus"
crashes="$build/fuzz-crashes"
mkdir -p "$crashes"
n=0
seed() {  # seed TARGET TEXT: one seed file holding TEXT exactly
  mkdir -p "$corpus/$1"
  n=$((n + 1))
  printf '%s' "$2" >"$corpus/$1/seed-$n"
}
seed_file() {  # seed_file TARGET FILE
  mkdir -p "$corpus/$1"
  cp "$2" "$corpus/$1/fixture-$(basename "$2")"
}

for f in "$root"/credentials/tests/fixtures/*.json; do
  seed_file vault_file "$f"
  seed_file json_records "$f"
done
for f in "$root"/gateway/tests/fixtures/mirror/*; do
  seed_file json_records "$f"
  seed_file config "$f"
  seed multipart "$(printf 'multipart/form-data; boundary=BOUND\n--BOUND\r\nContent-Disposition: form-data; name="file"; filename="%s"\r\nContent-Type: text/markdown\r\n\r\n%s\r\n--BOUND--\r\n' "$(basename "$f")" "$(cat "$f")")"
done
# The configuration template the gateway writes on first start.
sed -n '/R"toml(/,/)toml"/p' "$root/gateway/src/config/template.cpp" | sed '1s/.*R"toml(//;$d' >"$corpus/config.template.tmp"
mkdir -p "$corpus/config" && mv "$corpus/config.template.tmp" "$corpus/config/template.toml"

seed json_records '{"id":"t1","title":"Write","dept":"General","roles":["r"],"status":"in-progress","tries":"2","progress":255,"metadata":{"b":1,"a":{"z":true}},"created_at":"2025-01-01T00:00:00+00:00","due_at":"2025-02-01T00:00:00Z"}'
seed json_records '{"id":"e1","name":"Acme","status":"Active","visibility":"private","resources":[{"id":"r","kind":"website","root":"https://x"}],"readiness":{"label":"basic setup","percent":20},"entityRuntime":{"heartbeatMode":"suggest"}}'
seed json_records '{"id":"m1","entity_id":"e1","title":"Launch","summary":"s","status":"active","priority":"high","goal":"g","created_at":"2025-01-01T00:00:00Z","updated_at":"2025-01-01T00:00:00Z","review_cadence_hours":24,"loop_config":{"definitionOfDone":"done","maxIterations":3,"budgetUsd":1.5},"loop_state":{"iteration":1,"costUsd":0.25}}'
seed json_records '{"departments":[],"tasks":[],"entities":[],"llm_providers":[],"llm_models":[],"llm_mode":"balance","current_model_display":"","cloud_config":{},"storage_backends":[],"storage_items":[],"orchestration_rules":[],"mission_metrics":{"a":1},"agent_messages":{}}'
seed json_records '[1,-0,2.5e-3,1e308,-9223372036854775808,18446744073709551615,"\u00e9\ud83d\ude00",null,true,{"a":[{}]}]'

seed config $'[gateway]\nport = 18800\nbind = "127.0.0.1"\ntrusted_proxies = ["10.0.0.0/8"]\n[gateway.auth]\nstatic_principals = true\n'
seed config $'[agents.defaults]\nmodel = "m"\nmax_concurrent = 4\n[[agents.list]]\nid = "a"\n[llm.providers.local]\nbase_url = "http://127.0.0.1:11434"\n[routing.task_kinds.code]\nprovider = "p"\n'
seed config $'[memory]\nbackend = "sqlite"\nvector_search = true\n[missions]\ndefault_review_cadence_hours = 24\n# comment \xc3\xa9\n[telemetry]\nlog_level = "info"\n'

for e in '0 0 9 * * *' '0 0 9 * * * *' '0 0 0 1 1 * 2030' '0 5/20 * * * *' '0 0 8-10/2 * * *' '0 0 0 29 2 *' \
  '0 0 9 ? * MON-FRI' '0 0 0 13 * FRI' '0 0 0 1 JUL,jan *' '@daily' '@Weekly' '*/7 * * * * ?' '0 0 0 30 2 *' \
  '0 0 0 1 1 * 2020-2024'; do
  seed cron "$e"
done

seed multipart $'multipart/form-data; boundary=BOUND\npreamble\r\n--BOUND\r\nContent-Disposition: form-data; name="session_id"\r\n\r\n  s1 \r\n--BOUND\r\ncontent-disposition: form-data; name="file"; filename="a \\"q\\".txt"\r\nContent-Type: text/plain; charset=iso-8859-1\r\n\r\nline1\r\n--BOUNDARY-not-quite\r\n\xe9\r\n--BOUND--\r\nepilogue'
seed multipart $'Multipart/Form-Data;boundary="a b;c"\n--a b;c\r\nContent-Disposition: form-data; name="file"; filename*=UTF-8\'\'%E2%82%AC.bin; filename="e.bin"\r\n\r\n\x01\x02\r\n--a b;c--'

seed http_head $'GET /api/tasks?limit=10&offset=0&q=a+b%20c&done=true&score=1.5 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer static-token.ws1.alice\r\nX-Workspace-Id: ws1\r\nX-Forwarded-For: 203.0.113.9, 10.0.0.2\r\n\r\n'
seed http_head $'PATCH /api/tasks/t%201 HTTP/1.1\r\nHost: h\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 13\r\nAuthorization: Bearer static-token\r\nExpect: 100-continue\r\n\r\n{"title":"x"}'
seed http_head $'GET /api/storage/a/b%2Fc/d HTTP/1.0\r\nx-quorvessan-relay: 1\r\n\r\n'
seed http_head $'PUT /api/storage/x HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Type: application/merge-patch+json\r\n\r\n4\r\n{"a"\r\n3\r\n:1}\r\n0\r\n\r\n'
seed http_head $'DELETE /api/entities/e1/files/f1 HTTP/1.1\r\nConnection: keep-alive\r\n\r\n'

seed vault_file '{"secrets":{"A":"1"},"envs":{},"items":[],"folders":["f"],"audit":[],"later":{"x":1}}'

# Every string literal of the given test sources, one seed each: raw strings as they stand, quoted
# ones with their escapes undone (a literal split over lines is one seed).
seed_literals() {  # seed_literals TARGET FILE...
  local target=$1
  shift
  mkdir -p "$corpus/$target"
  perl -0777 -e '
    my ($dir, $n) = (shift, 0);
    for my $file (@ARGV) {
      open my $in, "<", $file or die "$file: $!";
      local $/; my $src = <$in>;
      my (%seen, @out);
      while ($src =~ /R"([^(\s]{0,16})\((.*?)\)\1"/sg) { push @out, $2; }
      $src =~ s/R"([^(\s]{0,16})\(.*?\)\1"//sg;
      while ($src =~ /((?:"(?:[^"\\\n]|\\.)*"\s*)+)/g) {
        my $lit = $1; my $text = "";
        while ($lit =~ /"((?:[^"\\\n]|\\.)*)"/g) { $text .= $1; }
        $text =~ s/\\(x[0-9a-fA-F]{1,2}|u[0-9a-fA-F]{4}|[0-7]{1,3}|.)/
          my $e = $1;
          $e =~ m{^x(.+)} ? chr(hex $1) : $e =~ m{^u(.+)} ? do { my $c = chr(hex $1); utf8::encode($c); $c } :
          $e =~ m{^[0-7]} ? chr(oct $e) : $e eq "n" ? "\n" : $e eq "r" ? "\r" : $e eq "t" ? "\t" :
          $e eq "0" ? "\0" : $e eq "b" ? "\b" : $e eq "f" ? "\f" : $e/ge;
        push @out, $text if length($text) >= 2;
      }
      for my $text (@out) {
        next if $seen{$text}++;
        $n++;
        open my $o, ">", "$dir/literal-$n" or die; binmode $o; print $o $text; close $o;
      }
    }' "$corpus/$target" "$@"
}

# The model services' streams and answers as the adapter tests serve them; the same bodies again
# behind the target's split byte.
seed_literals sse "$root"/llm/tests/{anthropic,gemini,openai,stream_parser,stream_splitters,provider}_test.cpp
seed_literals ndjson "$root"/llm/tests/{ollama,openai,anthropic,gemini,claude_code,codex_cli,stream_splitters}_test.cpp
seed_literals ollama_stream "$root"/llm/tests/ollama_test.cpp
for f in "$corpus"/sse/literal-* "$corpus"/ndjson/literal-*; do
  [ -f "$f" ] && { printf '\x07'; cat "$f"; } >"$f.cut"
done
seed sse $'\x05event: message_start\r\ndata: {"type":"message_start","message":{"model":"m"}}\r\n\r\nevent: content_block_delta\ndata: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hi"}}\n\n: keep-alive\n\nevent: message_stop\ndata: {"type":"message_stop"}\n\n'
seed sse $'\x09data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"f","arguments":"{\\"a\\""}}]}}]}\n\ndata: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":":1}"}}]},"finish_reason":"tool_calls"}]}\n\ndata: [DONE]\n\n'
seed sse $'\x03data: {"candidates":[{"content":{"parts":[{"text":"a"},{"functionCall":{"name":"f","args":{"x":1}}}]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":1}}\r\rdata: {"error":{"message":"quota"}}\n\n'
# (The pure target's inputs begin with the split byte; the streamed one's are the body alone.)
for first in '' $'\x11'; do
  target=$([ -n "$first" ] && echo ndjson || echo ollama_stream)
  seed $target "$first"$'{"model":"m","message":{"role":"assistant","content":"he"},"done":false}\n{"model":"m","message":{"content":"llo \xc3"},"done":false}\n{"model":"m","done":true,"prompt_eval_count":3,"eval_count":2}\n'
  seed $target "$first"$'{"error":"model not found"}\n'
  seed $target "$first"$'{"message":{"content":"cut"},"done":false}\r\n{"message":{"content":"'
done
seed ndjson $'\x02[{"type":"system"},{"type":"result","subtype":"success","result":"```json\n{\\"tool\\":\\"f\\",\\"arguments\\":{}}\n```"}]'

seed_literals relay_frame "$root"/relay/tests/frame_test.cpp
seed_literals voice_frame "$root"/gateway/tests/voice/voice_frames_test.cpp
seed_literals csv_import "$root"/credentials/tests/csv_import_test.cpp
seed_literals s3_listing "$root"/testing/fake_s3.cpp "$root"/gateway/tests/backup/backup_test.cpp
seed s3_listing '<?xml version="1.0" encoding="UTF-8"?><ListBucketResult><Name>b</Name><Prefix>backups/</Prefix><Contents><Key>backups/2025-01-02.tar.gz</Key></Contents><Contents><Key>backups/2025-01-01.tar.gz</Key></Contents><Key><Key></Key></ListBucketResult>'

seed_literals mcp_stdio "$root"/tools/tests/browser_tool_interface_test.cpp
seed mcp_stdio $'{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}}\n{"jsonrpc":"2.0","method":"notifications/initialized"}\r\n{"jsonrpc":"2.0","id":"2","method":"tools/list"}\n\n  \n{"jsonrpc":"2.0","id":3,"method":"ping"}\n{"jsonrpc":"2.0","id":4,"method":"nope"}\nnot json\n'
seed mcp_stdio $'{"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"browser","arguments":{"action":"navigate","url":"https://example.invalid/","_policy":{"allowed_domains":["*"]}}}}\n{"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"other"}}\n{"id":null,"method":"tools/call","params":{"name":"browser","arguments":{"action":"snapshot"}}}'

# Device-flow answers: the device code, the token poll and the user, separated by NUL bytes.
seed_literals device_flow "$root"/gateway/tests/entity/github_device_flow_test.cpp
seed device_flow "$(printf '%s' '{"device_code":"dc","user_code":"WDJB-MJHT","verification_uri":"https://github.com/login/device","expires_in":899,"interval":5}')"
for token in '{"access_token":"gho_x","token_type":"bearer","scope":"repo,read:user"}' '{"error":"authorization_pending"}' \
  '{"error":"slow_down","interval":10}' '{"error":"expired_token"}' '{"error":"access_denied"}'; do
  mkdir -p "$corpus/device_flow"; n=$((n + 1))
  printf '%s\0%s\0%s' '{"device_code":"dc","user_code":"U","verification_uri":"https://github.com/login/device","expires_in":900}' \
    "$token" '{"login":"octocat","id":583231}' >"$corpus/device_flow/seed-$n"
done

# The passkey ceremonies and the speech model, as the tests' own helpers make them.
case " $targets " in
*" webauthn "*) "$build/fuzz/qv_fuzz_seeds" webauthn "$corpus/webauthn" ;;
esac
case " $targets " in
*" whisper_model "*)
  "$build/fuzz/qv_fuzz_seeds" whisper "$corpus/whisper.tmp"
  mkdir -p "$corpus/whisper_model"
  # The whole model, and its start alone (a file cut short).
  cp "$corpus/whisper.tmp/tiny-model.bin" "$corpus/whisper_model/tiny-model"
  head -c 65536 "$corpus/whisper.tmp/tiny-model.bin" >"$corpus/whisper_model/tiny-model-head"
  rm -rf "$corpus/whisper.tmp"
  ;;
esac

# ---- runs ----

# Reports symbolised by the symboliser of the compiler's own version; a finding stops the target.
if [ -x /usr/lib/llvm-16/bin/llvm-symbolizer ]; then export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-16/bin/llvm-symbolizer; fi
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

failed=()
summary=()
for t in $targets; do
  bin="$build/fuzz/qv_fuzz_$t"
  mkdir -p "$corpus/$t"
  log="$build/fuzz-$t.log"
  echo "fuzz: $t for ${seconds}s (max_len ${max_len[$t]})"
  status=0
  # whisper.cpp 1.9.1 leaks the contexts its loader made when a model turns out damaged part-way
  # (it returns without freeing its per-buffer context map): once per process for the companion,
  # which then fails to start, but on every input here. Its leaks are not ours to fix, and the
  # library is built without frame pointers, so a suppression by function cannot see them.
  leaks=1
  [ "$t" = whisper_model ] && leaks=0
  ASAN_OPTIONS="detect_leaks=$leaks" "$bin" "$corpus/$t" -detect_leaks="$leaks" -max_total_time="$seconds" -max_len="${max_len[$t]}" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$crashes/$t-" >"$log" 2>&1 || status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  summary+=("$(printf '%-13s %12s executions  %s' "$t" "${execs:-?}" "$([ "$status" -eq 0 ] && echo ok || echo "FAILED ($status)")")")
  if [ "$status" -ne 0 ]; then
    failed+=("$t")
    grep -E '^(==[0-9]+==ERROR|SUMMARY|fuzz:|.*runtime error|artifact_prefix|Test unit written)' "$log" | head -20 || true
  fi
done

echo "fuzz: executions per target"
printf '  %s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}; inputs in $crashes, logs in $build/fuzz-<target>.log"
  exit 1
fi
