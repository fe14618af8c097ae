// The C API bridge: loads XLLs, opens and closes them as Excel does, answers
// their requests (MdCallBack12 for XLOPER12, MdCallBack for XLOPER), defines
// each registered function in the engine and calls it from worksheets with
// the arguments its type text asks for. With --check it also watches the
// XLL's use of host memory and of the result protocol.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "xlapi/xlcall.h"
#include "xllhost/bridge/invoke.h"
#include "xllhost/bridge/loader.h"
#include "xllhost/bridge/records.h"
#include "xllhost/bridge/type_text.h"
#include "xllhost/engine/evaluator.h"
#include "xllhost/engine/value.h"
#include "xllhost/engine/workbook.h"

namespace xllhost {

struct BridgeOptions {
  bool check = false;  // report memory and protocol faults of the XLL
  bool trace = false;  // log every C API request
  // Receives every message (alerts, refused registrations, findings, trace)
  // as one line without its newline. Null: standard error.
  std::function<void(const std::string &)> report;
};

// One xlfRegister that was accepted.
struct Registration {
  size_t addin = 0;
  std::u16string procedure, typeText, functionText, argumentText, macroType, category, shortcut,
      helpTopic, functionHelp;
  std::vector<std::u16string> argumentHelp;
  std::string procedureUtf8, functionUtf8;  // for frames and messages of every call
  TypeText type;
  RawProc proc = nullptr;
  double registerId = 0;
  bool isCommand = false;
  bool active = true;  // false once its name is deleted or its XLL closed
};

class Bridge {
 public:
  // The bridge serves the exported callbacks from construction until it is
  // destroyed; one bridge at a time.
  Bridge(Workbook &book, Evaluator &ev, BridgeOptions options = {});
  ~Bridge();
  Bridge(const Bridge &) = delete;
  Bridge &operator=(const Bridge &) = delete;

  // Loads an XLL that exports xlAutoOpen, without calling it. Returns its
  // index, or nullopt with `error` naming the file and the loader's reason.
  std::optional<size_t> load(const std::string &path, std::string &error);
  // Calls an exported xlAuto* procedure; false when the XLL lacks it.
  bool callAuto(size_t addin, const char *procedure);
  // The XLL's answer to xlAddInManagerInfo12 (else xlAddInManagerInfo) for
  // `action`; nullopt when it exports neither.
  std::optional<Value> managerInfo(size_t addin, double action);
  // xlAutoClose and unloading for every XLL still loaded, last first;
  // reports memory the XLLs never handed back (with --check).
  void closeAll();

  size_t addinCount() const { return addins_.size(); }
  const std::string &addinPath(size_t addin) const { return addins_[addin].path; }
  const std::vector<Registration> &registrations() const { return registrations_; }
  size_t checkFindings() const { return findings_; }
  size_t refusedRegistrations() const { return refused_; }
  size_t hostBlocks() const { return memory_.liveBlocks(); }

  // Brackets a recalculation: progress goes to standard error when it runs
  // longer than a second and standard error is a terminal.
  void beginRecalculation();
  void endRecalculation();

  // The C API entry points.
  int request12(int xlfn, int count, LPXLOPER12 *args, LPXLOPER12 result);
  int request4(int xlfn, int count, LPXLOPER *args, LPXLOPER result);

 private:
  // What a request answers, before it is written in a record form.
  struct Answer;
  // One call into an XLL in progress: whose, what, for which cell.
  struct Frame;
  // The crash message of a worksheet call, before and after its cell name.
  struct CrashText;
  struct Addin {
    std::string path;
    std::string fileName;
    std::unique_ptr<LoadedLibrary> library;
  };

  template <class R>
  int handle(int xlfn, int count, R **args, R *result);
  template <class R>
  int freeRecords(int count, R **args);
  template <class R>
  bool writeAnswer(const Answer &a, R *result, const char *request);
  // Writes a one-area xltypeRef into `out` with its rectangle list from the
  // ledger's small pool (else from `parts`); `pooled` tells which. False
  // when the area does not fit the form or memory ran out.
  template <class R>
  bool writeRef(uint32_t sheet, const Area &area, R &out, RecordParts &parts, const char *request,
                bool &pooled);
  // The hot requests read straight from their records (see handle); nullopt
  // when the request is not one of them, and the general path answers it.
  template <class R>
  std::optional<int> fastRequest(int base, int count, R **args, R *result);
  uint64_t callSerial() const;
  template <class R>
  std::optional<Value> prepareRecord(const Value &arg, bool mayRef, uint32_t sheet,
                                     RecordParts &arena, CallArgument &out);
  template <class R>
  Value readResult(const R *p, size_t addin, const RecordParts &arena, uint32_t sheet);

  Answer sheetId(const std::vector<Value> &args);
  Answer coerce(const std::vector<Value> &args, bool form12);
  Answer getName();
  Answer registerFunction(const std::vector<Value> &args);
  Answer setName(const std::vector<Value> &args);
  Answer alert(const std::vector<Value> &args);

  Value callWorksheet(size_t registration, Evaluator &ev, std::span<const Value> args);
  std::optional<Value> prepare(Letter letter, const Value &arg, uint32_t sheet, RecordParts &arena,
                               CallArgument &out);
  Value readScalarResult(Letter letter, const CallOutcome &out, size_t addin,
                         const RecordParts &arena, uint32_t sheet);

  void pushFrame(size_t addin, std::string what, std::optional<CellAddress> cell);
  void popFrame();
  std::string frameText(const Frame &f) const;
  void appendFrameText(std::string &out, const Frame &f) const;
  // The crash message of the call of `registration` in the innermost frame.
  const CrashText &composeCrashText(size_t registration);
  std::optional<size_t> currentAddin() const;
  uint32_t callingSheet() const;
  void say(const std::string &line) const;
  void finding(const std::string &message);
  void progress();

  Workbook &book_;
  Evaluator &ev_;
  BridgeOptions options_;
  std::vector<Addin> addins_;
  std::vector<Registration> registrations_;
  std::vector<Frame> frames_;
  // The crash message of a worksheet call around its cell name, one per
  // depth of frames_ (a call can calculate cells that make calls of their
  // own), kept for the last registration and sheet, as a recalculation
  // calls one function from many cells of a sheet. A deque keeps each in
  // place, as the crash handler reads them there.
  struct CrashText {
    std::string head, tail;
    size_t registration = SIZE_MAX;
    uint32_t sheet = 0;
  };
  std::deque<CrashText> crashTexts_;
  HostMemory memory_;
  uint64_t nextSerial_ = 1;
  size_t findings_ = 0;
  size_t refused_ = 0;

  bool recalculating_ = false;
  bool progressShown_ = false;
  size_t calls_ = 0;
  std::chrono::steady_clock::time_point recalcStart_, lastProgress_;
};

// The C API's names of the function numbers xllhost knows ("xlCoerce");
// "unknown" for others. The xlIntl bit is ignored.
const char *RequestName(int xlfn);

}  // namespace xllhost
