/*
 * Builds a sample of the kernel's CPU and process counters from a stat text. Both CurrentProcStat
 * overloads end in the KeptFile one, which reads the text and gives it to ParseProcStat; that runs
 * ParseLineInto on each line, and CPU lines go on to ParseCpuFields. One field vector is shared
 * across the lines of a sample to save allocations.
 */
#include "sys/proc_stat.h"

#include "base/file.h"
#include "log/log.h"
#include "sys/text.h"

namespace agent::sys {

CpuUsage ParseCpuFields(const std::vector<std::string_view>& fields) {
  CpuUsage c;
  uint64_t* slots[] = {&c.User, &c.Nice,    &c.System, &c.Idle, &c.Iowait,
                       &c.Irq,  &c.SoftIrq, &c.Steal,  &c.Guest};
  // fields[0] is the line name.
  for (size_t i = 1; i < fields.size(); ++i) {
    auto v = ParseUint64(fields[i]);
    if (!v) {
      WARN("[funcs][parseCpuFields] strconv.ParseUint failed:",
           NumError(fields[i], DigitsOnly(fields[i])));
      continue;
    }
    c.Total += *v;
    // There are nine slots, so a tenth column reaches Total alone: "cpu 10 0 5 80 0 0 0 0 3 2"
    // gives Guest 3 and Total 100.
    if (i <= 9) *slots[i - 1] = *v;
  }
  return c;
}

namespace {

// Splits only what it needs: most of /proc/stat (the long "intr" and "softirq" lines) is skipped
// after its first word.
void ParseLineInto(std::string_view line, ProcStat& ps, std::vector<std::string_view>& fields) {
  size_t i = 0;
  while (i < line.size() && IsSpace(line[i])) ++i;
  size_t start = i;
  while (i < line.size() && !IsSpace(line[i])) ++i;
  std::string_view name = line.substr(start, i - start);
  if (name.size() >= 3 && name.substr(0, 3) == "cpu") {
    FieldsInto(line, fields);
    // A bare name adds no entry to Cpus, rather than one full of zeros.
    if (fields.size() < 2) return;
    ps.Cpus[std::string(name)] = ParseCpuFields(fields);
    return;
  }
  uint64_t* target = nullptr;
  if (name == "ctxt")
    target = &ps.Ctxt;
  else if (name == "processes")
    target = &ps.Processes;
  else if (name == "procs_running")
    target = &ps.ProcsRunning;
  else if (name == "procs_blocked")
    target = &ps.ProcsBlocked;
  // Leaving here, before the split, is what keeps the long unwanted lines cheap.
  if (!target) return;
  FieldsInto(line, fields);
  if (fields.size() < 2) return;
  *target = ParseUint64(fields[1]).value_or(0);
}

}  // namespace

void ParseLine(std::string_view line, ProcStat& ps) {
  std::vector<std::string_view> fields;
  ParseLineInto(line, ps, fields);
}

ProcStat ParseProcStat(std::string_view text) {
  ProcStat ps;
  std::vector<std::string_view> fields;
  ForEachLine(text, [&](std::string_view line) { ParseLineInto(line, ps, fields); });
  return ps;
}

Result<ProcStat> CurrentProcStat(const std::string& proc_root) {
  // Lives for this call only, so the file is opened afresh each time.
  KeptFile file(proc_root + "/stat");
  return CurrentProcStat(file);
}

Result<ProcStat> CurrentProcStat(KeptFile& file) {
  std::string_view text;
  std::string err = file.Read(&text);
  if (!err.empty()) {
    // Logged first, since the move below may empty err.
    ERROR("[funcs][CurrentProcStat] read /proc/stat failed:", err);
    return Error{std::move(err)};
  }
  // The text points into the file's buffer, but the sample holds its own names and numbers and so
  // outlives the next reading.
  return ParseProcStat(text);
}

}  // namespace agent::sys
