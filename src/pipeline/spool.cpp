#include "pipeline/spool.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "log/log.h"

namespace agent {

namespace fs = std::filesystem;

namespace {

constexpr size_t kWriteBuffer = 4096;
constexpr auto kMarkExpiry = std::chrono::hours(1);
constexpr auto kMarkPurge = std::chrono::hours(10);

std::string SysErr(std::string_view op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

// A file name read as a decimal Unix time.
Result<int64_t> ParseStamp(const std::string& name) {
  int64_t v = 0;
  const char* b = name.data();
  const char* e = name.data() + name.size();
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, v);
  if (b == e || ec == std::errc::invalid_argument || p != e)
    return Error{fmt::format("strconv.ParseInt: parsing \"{}\": invalid syntax", name)};
  if (ec == std::errc::result_out_of_range)
    return Error{fmt::format("strconv.ParseInt: parsing \"{}\": value out of range", name)};
  return v;
}

// Writes all of `data`; false with errno set on failure.
bool WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

void AppendSpoolLine(std::string& out, const MetricValue& v) {
  json::Writer w;
  json::EncodeValue(w, v);
  if (w.ok()) out += w.str();
  out += '\n';
}

namespace {

// Fast reading of the lines the writer produces: a flat object of the seven keys spelt exactly,
// strings of plain ASCII without escapes, plain numbers, no blanks. Anything else is left to the
// codec (false), which gives the same result more slowly. On false `out` may be partly filled.
bool DecodePlainLine(std::string_view s, MetricValue& out) {
  const char* p = s.data();
  const char* e = p + s.size();
  auto plain_string = [&](std::string_view& v) {
    if (p == e || *p != '"') return false;
    const char* b = ++p;
    while (p != e) {
      const unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"') break;
      if (c < 0x20 || c >= 0x80 || c == '\\') return false;
      ++p;
    }
    if (p == e) return false;
    v = std::string_view(b, static_cast<size_t>(p - b));
    ++p;
    return true;
  };
  // An integer literal of at most 18 digits (no fraction, no exponent).
  auto plain_int = [&](int64_t& v) {
    const char* b = p;
    if (p != e && *p == '-') ++p;
    const char* d = p;
    while (p != e && *p >= '0' && *p <= '9') ++p;
    const size_t digits = static_cast<size_t>(p - d);
    if (digits == 0 || digits > 18 || (*d == '0' && digits > 1)) return false;
    if (p != e && (*p == '.' || *p == 'e' || *p == 'E')) return false;
    return std::from_chars(b, p, v).ec == std::errc();
  };
  auto plain_double = [&](double& v) {
    const char* b = p;
    int64_t i = 0;
    if (plain_int(i)) {  // read as an integer, then widened, as the codec does
      if (*b == '-' && i == 0) return false;
      v = static_cast<double>(i);
      return true;
    }
    p = b;
    if (p != e && *p == '-') ++p;
    const char* d = p;
    while (p != e && *p >= '0' && *p <= '9') ++p;
    if (p == d || (*d == '0' && p - d > 1)) return false;
    bool fraction_or_exponent = false;
    if (p != e && *p == '.') {
      fraction_or_exponent = true;
      const char* f = ++p;
      while (p != e && *p >= '0' && *p <= '9') ++p;
      if (p == f) return false;
    }
    if (p != e && (*p == 'e' || *p == 'E')) {
      fraction_or_exponent = true;
      ++p;
      if (p != e && (*p == '+' || *p == '-')) ++p;
      const char* x = p;
      while (p != e && *p >= '0' && *p <= '9') ++p;
      if (p == x) return false;
    }
    if (!fraction_or_exponent) return false;  // a long integer literal: left to the codec
    auto r = std::from_chars(b, p, v);
    return r.ec == std::errc() && r.ptr == p && std::isfinite(v);
  };

  if (p == e || *p++ != '{') return false;
  if (p != e && *p == '}') return p + 1 == e;
  for (;;) {
    std::string_view key, text;
    if (!plain_string(key) || p == e || *p++ != ':') return false;
    if (key == "Metric" || key == "Endpoint" || key == "Tags" || key == "MetricType") {
      if (!plain_string(text)) return false;
      std::string& f = key == "Metric"     ? out.Metric
                       : key == "Endpoint" ? out.Endpoint
                       : key == "Tags"     ? out.Tags
                                           : out.MetricType;
      f.assign(text);
    } else if (key == "Value") {
      if (!plain_double(out.Value)) return false;
    } else if (key == "Timestamp") {
      if (!plain_int(out.Timestamp)) return false;
    } else if (key == "Frequency") {
      if (!plain_int(out.Frequency)) return false;
    } else {
      return false;
    }
    if (p == e) return false;
    const char c = *p++;
    if (c == '}') return p == e;
    if (c != ',') return false;
  }
}

}  // namespace

Status DecodeSpoolLine(std::string_view line, MetricValue& out) {
  if (DecodePlainLine(line, out)) return Status::Ok();
  out = MetricValue{};
  return json::Decode(line, out);
}

std::string MetricValueText(const MetricValue& v) {
  return fmt::format("&{{{} {} {} {} {} {} {}}}", v.Metric, v.Endpoint, v.Tags, v.Value,
                     v.Timestamp, v.MetricType, v.Frequency);
}

Spool::Spool(ConfigHolder& config, Clock& clock)
    : config_(config), clock_(clock), FileStateMap(kMarkExpiry, kMarkPurge, clock) {}

void Spool::startToStore(const std::string& directory, const std::vector<MetricValuePtr>& values,
                         std::string_view key) {
  if (directory.empty()) {
    // Without a directory the path would start at the file-system root.
    ERRORF("[cache][startToStore] resend %s is empty, %d values not stored\n", std::string(key),
           values.size());
    return;
  }
  std::lock_guard lk(store_mu_);
  const int64_t stamp = storeTimeStamp_.load();
  std::string name = std::to_string(stamp);
  const int64_t split = config_.Get()->Resender.Splittime;
  if (stamp == 0 || clock_.NowUnix() - stamp > split) {
    std::string chosen = getDataFileName(directory);
    if (!chosen.empty()) name = std::move(chosen);
  }
  // A batch that follows the name of a file made in the other directory may find its own
  // directory missing still.
  std::error_code ec;
  if (!fs::is_directory(directory, ec)) {
    fs::create_directories(directory, ec);
    if (ec) {
      ERRORF("[cache][startToStore] Create directory: %s, err: %v\n", directory, ec.message());
      return;
    }
  }
  // Mark the file as being written before trusting its age: a replayer reads the time first and
  // the mark second, so once the mark is set it leaves the file alone. Should the file have become
  // old enough for replay between the choice above and the mark, a replayer may already be reading
  // it: the batch goes to a new file instead.
  ModifyFileState(name, true);
  if (Result<int64_t> chosen_stamp = ParseStamp(name);
      chosen_stamp.ok() && clock_.NowUnix() - *chosen_stamp > split) {
    ModifyFileState(name, false);
    std::string fresh = NewDataFile(directory);
    if (!fresh.empty()) name = std::move(fresh);
    ModifyFileState(name, true);
  }
  StoreThroughBuff(directory + "/" + name, values);
}

std::string Spool::getDataFileName(const std::string& directory) {
  const int64_t now = clock_.NowUnix();
  std::error_code ec;
  if (!fs::exists(directory, ec)) {
    fs::create_directories(directory, ec);
    if (ec) {
      ERRORF("[cache][getDataFileName] Create directory: %s, err: %v\n", directory, ec.message());
      return "";
    }
  }
  std::vector<std::string> names;
  {
    fs::directory_iterator it(directory, ec);
    if (ec) {
      ERRORF("[cache][getDataFileName] Find data dir err: %v\n", ec.message());
      return "";
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename());
    if (ec) {
      ERRORF("[cache][getDataFileName] Find data dir err: %v\n", ec.message());
      return "";
    }
  }
  bool any = false;
  int64_t newest = 0;
  std::string newest_name;
  for (const auto& n : names) {
    Result<int64_t> v = ParseStamp(n);
    if (!v.ok()) {
      ERRORF("[cache][getDataFileName] Invalid file Name: %s, err: %v\n", n, v.error());
      continue;
    }
    if (!any || *v > newest) {
      newest = *v;
      newest_name = n;
    }
    any = true;
  }
  // A directory without any spool file (empty, or holding only foreign entries) gets a new file.
  if (any && now - newest <= config_.Get()->Resender.Splittime) return newest_name;

  return NewDataFile(directory);
}

std::string Spool::NewDataFile(const std::string& directory) {
  const int64_t now = clock_.NowUnix();
  std::string name = std::to_string(now);
  std::string path = directory + "/" + name;
  // Not truncated: should the name exist already, its lines stay.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    ERRORF("[cache][getDataFileName] Create file %s err: %v\n", path, SysErr("open", path, errno));
    return "";
  }
  ::close(fd);
  storeTimeStamp_.store(now);
  return name;
}

void Spool::StoreThroughBuff(const std::string& path, const std::vector<MetricValuePtr>& values) {
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  struct Mark {
    Spool* s;
    const std::string& name;
    ~Mark() {
      if (!name.empty()) s->ModifyFileState(name, false);
    }
  } mark{this, name};
  if (!name.empty()) ModifyFileState(name, true);

  Fd f;
  f.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (f.fd < 0) {
    ERRORF("[cache][storeThroughBuff] failed to open write file: %v\n",
           SysErr("open", path, errno));
    return;
  }

  std::string buf;
  buf.reserve(kWriteBuffer);
  // A file whose last line was torn (a crash in the middle of a write) gets its line ended first,
  // so that the torn line does not swallow the first line of this batch.
  struct stat st {};
  if (::fstat(f.fd, &st) == 0 && st.st_size > 0) {
    char last = '\n';
    if (::pread(f.fd, &last, 1, st.st_size - 1) == 1 && last != '\n') buf += '\n';
  }

  std::string line;
  for (const auto& v : values) {
    if (!v) continue;
    line.clear();
    AppendSpoolLine(line, *v);
    if (buf.size() + line.size() > kWriteBuffer) {
      if (!buf.empty() && !WriteAll(f.fd, buf.data(), buf.size())) {
        ERRORF("[cache][storeThroughBuff] Write data: %v error: %v\n", MetricValueText(*v),
               SysErr("write", path, errno));
      }
      buf.clear();
      if (line.size() >= kWriteBuffer) {
        if (!WriteAll(f.fd, line.data(), line.size())) {
          ERRORF("[cache][storeThroughBuff] Write data: %v error: %v\n", MetricValueText(*v),
                 SysErr("write", path, errno));
        }
        continue;
      }
    }
    buf += line;
  }
  if (!buf.empty() && !WriteAll(f.fd, buf.data(), buf.size())) {
    ERRORF("[cache][storeThroughBuff] Write data: %v error: %v\n",
           values.empty() || !values.back() ? std::string() : MetricValueText(*values.back()),
           SysErr("write", path, errno));
  }
  if (::close(f.fd) != 0) {
    ERRORF("[cache][storeThroughBuff] Write data: %v error: %v\n", std::string(),
           SysErr("close", path, errno));
  }
  f.fd = -1;
}

void Spool::ModifyFileState(const std::string& name, bool writing) {
  std::shared_ptr<FileStateLock> entry;
  if (auto found = FileStateMap.Get(name)) entry = *found;
  if (entry) {
    std::lock_guard lk(entry->lock);
    entry->IsWriting = writing;
  } else {
    entry = std::make_shared<FileStateLock>();
    entry->IsWriting = writing;
    entry->FileName = name;
  }
  FileStateMap.Set(name, entry);  // restarts the entry's expiry
}

bool Spool::GetFileState(const std::string& name) {
  auto found = FileStateMap.Get(name);
  if (!found || !*found) return false;
  std::lock_guard lk((*found)->lock);
  return (*found)->IsWriting;
}

std::vector<SpoolFile> Spool::getFileNameArr(int64_t now, const std::string& directory) {
  std::vector<SpoolFile> out;
  std::error_code ec;
  if (directory.empty() || !fs::exists(directory, ec)) return out;
  std::vector<std::string> names;
  {
    fs::directory_iterator it(directory, ec);
    if (ec) {
      ERRORF("[cache][getFileNameArr] Find data dir err: %v\n", ec.message());
      return out;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename());
    if (ec) {
      ERRORF("[cache][getFileNameArr] Find data dir err: %v\n", ec.message());
      return {};
    }
  }
  auto cfg = config_.Get();
  const int64_t split = cfg->Resender.Splittime;
  const int64_t retention = cfg->Resender.Retentiontime;
  for (auto& n : names) {
    Result<int64_t> v = ParseStamp(n);
    if (!v.ok()) {
      ERRORF("[cache][getFileNameArr] Invalid file Name: %s, err: %v\n", n, v.error());
      continue;
    }
    const int64_t age = now - *v;
    if (age > retention) {
      std::string path = directory + "/" + n;
      if (::unlink(path.c_str()) != 0)
        ERRORF("[cache][getFileNameArr]  remove file err: %v\n", SysErr("remove", path, errno));
    } else if (!GetFileState(n) && age > split) {
      out.push_back({*v, std::move(n)});
    }
  }
  std::sort(out.begin(), out.end(),
            [](const SpoolFile& a, const SpoolFile& b) { return a.stamp < b.stamp; });
  return out;
}

}  // namespace agent
