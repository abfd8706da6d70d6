# Sourced by the scripts that build with the sanitizers. An instrumented compile of the largest test
# batches holds up to 2.4 GB (gateway API tests under AddressSanitizer at -O1), so one job per core
# can ask for more memory than the machine has, and the kernel kills a compiler midway (15 cores and
# 23 GB did). build_jobs JOBS answers JOBS, or fewer: as many as fit the memory available now at
# 2.6 GB each, at least one.
build_jobs() {
  local wanted=$1 available_kb fit
  available_kb=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null || echo 0)
  fit=$(( available_kb / (2600 * 1024) ))
  if [ "$fit" -lt 1 ]; then fit=1; fi
  if [ "$fit" -lt "$wanted" ]; then echo "$fit"; else echo "$wanted"; fi
}
