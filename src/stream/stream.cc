// Decoding input that goes on: decodeFirst, and the incremental decoder that
// takes the input in chunks as they come.
//
// Items that lie wholly in a chunk are decoded where they lie. Only an item
// cut by the chunk's end is kept, with a scan of its heads (HeadScan) that
// goes on over each chunk that follows, so that the item is decoded once, by
// the same walk as decode's, when its last byte has come: the work stays
// linear in the input however the item is cut. Every refusal is the one
// decodeSequence gives on the whole input.
#include "stream/stream.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "cbor/head.h"
#include "cbor/utf8.h"
#include "decode/decode.h"
#include "decode/kinds.h"
#include "decode/walk.h"
#include "engine/codec.h"
#include "engine/compat.h"
#include "engine/errors.h"
#include "engine/input.h"
#include "engine/limits.h"
#include "engine/messages.h"
#include "engine/names.h"
#include "engine/state.h"

using v8::Array;
using v8::Context;
using v8::Function;
using v8::FunctionCallbackInfo;
using v8::Isolate;
using v8::Local;
using v8::MaybeLocal;
using v8::Object;
using v8::String;
using v8::Value;

namespace addon {

namespace {

// `data` is the codec's data object (see CodecField).
DecodeWalk NewWalk(Isolate* isolate, const Codec* codec, Local<Object> data,
                   const uint8_t* start, size_t length) {
  DecodeWalk walk;
  walk.isolate = isolate;
  walk.context = isolate->GetCurrentContext();
  walk.state = codec->state;
  walk.codec = codec;
  UseCodec(&walk, codec, data);
  walk.start = start;
  walk.end = start + length;
  walk.stackFloor = codec->state->stackFloor;
  walk.direct = ReadsDirectly(codec->state, codec);
  return walk;
}

enum class Outcome {
  kValue,    // the item was decoded
  kPartial,  // the bytes end inside the item
  kRefused,  // walk->refusal says why
  kThrew,    // the engine's exception is pending
};

// Decodes the item at walk->start, in the bytes up to walk->end: its value
// and its size, or why not.
Outcome DecodeOne(DecodeWalk* walk, Local<Value>* value, size_t* size) {
  CborParser parser;
  CborValue item;
  const CborError err = cbor_parser_init(
      walk->start, static_cast<size_t>(walk->end - walk->start), 0, &parser,
      &item);
  if (err != CborNoError) {
    RefuseParse(walk, err, &item);
  } else if (beginDecode(&item, walk).ToLocal(value)) {
    *size = static_cast<size_t>(cbor_value_get_next_byte(&item) - walk->start);
    return Outcome::kValue;
  }
  if (walk->engineThrew) return Outcome::kThrew;
  if (!walk->refused) Refuse(walk, walk->end, "not well-formed");
  return walk->refusal.endOfData ? Outcome::kPartial : Outcome::kRefused;
}

// The array of a call's items, made as the walk makes long arrays:
// Array::New of a list ends the process past the engine's limit. Empty, with
// the engine's RangeError pending, past what an array holds.
MaybeLocal<Array> ItemsArray(Isolate* isolate, const Codec* codec,
                             std::vector<Local<Value>>* items) {
  DecodeWalk walk = NewWalk(isolate, codec, Local<Object>(), nullptr, 0);
  MaybeLocal<Array> array =
      NewArray(&walk, nullptr, items->data(), items->size());
  if (array.IsEmpty() && !walk.engineThrew) {
    ThrowRefusal(isolate, nullptr, walk.refusal);
  }
  return array;
}

bool IsText(const uint8_t* data, size_t length) {
  return cbor::IsAscii(data, length) || cbor::IsUtf8(data, length);
}

// Where the scan of a partial item's heads has got to: enough to tell where
// the item ends without building it, and to notice at once bytes that no
// more input could make an item the codec reads: a malformed head, a break
// out of place, nesting past the bound, a count tinycbor cannot hold, a
// string longer than the engine's, a text string or chunk that is not UTF-8,
// content of the wrong kind for a tag the codec reads (a tag with a hook
// takes any).
// The decoder's walk then gives the refusal (what it finds first may come
// before the scan's find), so the scan only has to see no more than it does.
class HeadScan {
 public:
  enum class Step { kMore, kComplete, kBad };

  explicit HeadScan(const Codec* codec) : codec_(codec) {}

  // Goes on over data[position(), length): the item's bytes so far, from
  // its first one.
  Step Scan(const uint8_t* data, size_t length);
  // After kComplete, one past the item's last byte.
  size_t position() const { return position_; }
  void Reset() {
    levels_.clear();
    position_ = 0;
    stringLeft_ = 0;
    depth_ = 0;
    badText_ = false;
  }

 private:
  enum class Kind : uint8_t { kArray, kMap, kTag, kChunks };
  struct Level {
    uint64_t left;  // definite: items still to come (a map's keys count)
    Kind kind;
    bool indefinite;
    bool text;   // kChunks: the chunks of a text string
    bool value;  // an indefinite map: a key has come, its value not yet
    uint64_t tag = 0;
  };
  bool NeedsNextHead() const;
  bool ItemEnded();

  const Codec* codec_;
  std::vector<Level> levels_;
  size_t position_ = 0;
  uint64_t stringLeft_ = 0;  // a string's bytes still to come
  size_t textStart_ = 0;
  bool checkText_ = false;
  bool textChunk_ = false;
  uint64_t chunked_ = 0;  // kChunks: the chunks' declared lengths so far
  unsigned depth_ = 0;    // containers and tags open, as the walk counts them
  bool badText_ = false;  // a text that is not UTF-8, refused at the next head
};

// Whether the walk reads an item with this head as the content of `tag`: a
// tag the codec gives a type of its own takes one kind of content, and the
// walk refuses any other as soon as it has the content's head.
bool Takes(uint64_t tag, unsigned major, unsigned info) {
  switch (tag) {
    case 0:
      return major == 3;
    case 1:
      return major <= 1 || (major == 7 && info >= 25 && info <= 27);
    case 2:
    case 3:
      return major == 2;
    case 32:
      return major == 3;
    case 258:
      return major == 4;
    case 259:
      return major == 5;
    default:
      return tag < 64 || tag > 87 || major == 2;
  }
}

// Whether the walk, having read an item that ends here, reads the next head
// before it goes on: not at the top, nor after the last item of a definite
// container (tags end with their content).
bool HeadScan::NeedsNextHead() const {
  for (auto level = levels_.rbegin(); level != levels_.rend(); ++level) {
    if (level->kind == Kind::kTag) continue;
    return level->indefinite || level->left > 1;
  }
  return false;
}

// One item has ended: counts it in the levels it is in. True when that was
// the item being scanned.
bool HeadScan::ItemEnded() {
  while (!levels_.empty()) {
    Level& top = levels_.back();
    if (top.kind == Kind::kChunks) return false;  // a chunk of a string
    if (top.indefinite) {
      top.value = top.kind == Kind::kMap && !top.value;
      return false;
    }
    if (--top.left > 0) return false;
    levels_.pop_back();
    depth_--;
  }
  return true;
}

HeadScan::Step HeadScan::Scan(const uint8_t* data, size_t length) {
  for (;;) {
    if (stringLeft_ > 0) {
      const size_t take = static_cast<size_t>(
          std::min<uint64_t>(stringLeft_, length - position_));
      position_ += take;
      stringLeft_ -= take;
      if (stringLeft_ > 0) return Step::kMore;
      if (checkText_ && !IsText(data + textStart_, position_ - textStart_)) {
        // The walk checks a chunk as it reads it, and a whole text once it
        // has stepped past it, which in the middle of a container takes the
        // next head.
        if (textChunk_ || !NeedsNextHead()) return Step::kBad;
        badText_ = true;
      }
      if (ItemEnded()) return Step::kComplete;
      continue;
    }
    cbor::Head head;
    if (!cbor::ReadHead(data + position_, data + length, &head)) {
      return Step::kMore;
    }
    const unsigned major = head.major;
    const unsigned info = head.info;
    const uint64_t argument = head.argument;
    Level* top = levels_.empty() ? nullptr : &levels_.back();
    const bool inChunks = top != nullptr && top->kind == Kind::kChunks;
    // The head is all there, as the walk needs it before it goes on.
    if (badText_ || (info > 27 && info < 31) ||
        (top != nullptr && top->kind == Kind::kTag &&
         codec_->TagHook(top->tag) < 0 && !Takes(top->tag, major, info))) {
      return Step::kBad;
    }
    if (info == 31) {
      position_++;
      if (major == 7) {  // a break
        if (top == nullptr || !top->indefinite || top->value) {
          return Step::kBad;
        }
        if (!inChunks) depth_--;
        levels_.pop_back();
        if (ItemEnded()) return Step::kComplete;
        continue;
      }
      if (inChunks || major < 2 || major == 6) return Step::kBad;
      if (major <= 3) {
        levels_.push_back({0, Kind::kChunks, true, major == 3, false});
        chunked_ = 0;
        continue;
      }
      if (depth_ >= codec_->maxDepth) return Step::kBad;
      levels_.push_back(
          {0, major == 4 ? Kind::kArray : Kind::kMap, true, false, false});
      depth_++;
      continue;
    }
    if (inChunks && major != (top->text ? 3u : 2u)) return Step::kBad;
    const size_t headSize = head.size;
    switch (major) {
      case 2:
      case 3: {
        const uint64_t limit = major == 3 ? kMaxTextBytes : kMaxTypedArrayBytes;
        const uint64_t before = inChunks ? chunked_ : 0;
        if (argument > limit - before) return Step::kBad;
        if (inChunks) chunked_ = before + argument;
        position_ += headSize;
        stringLeft_ = argument;
        textStart_ = position_;
        checkText_ = major == 3;
        textChunk_ = inChunks;
        if (argument > 0) continue;
        break;
      }
      case 4:
      case 5:
        if (depth_ >= codec_->maxDepth) return Step::kBad;
        // tinycbor counts a container's items in 32 bits, a map's keys too.
        if (argument >= (major == 4 ? 0xffffffffu : 0x80000000u)) {
          return Step::kBad;
        }
        position_ += headSize;
        if (argument > 0) {
          levels_.push_back({major == 5 ? 2 * argument : argument,
                             major == 4 ? Kind::kArray : Kind::kMap, false,
                             false, false});
          depth_++;
          continue;
        }
        break;
      case 6:
        if (depth_ >= codec_->maxDepth) return Step::kBad;
        position_ += headSize;
        levels_.push_back({1, Kind::kTag, false, false, false, argument});
        depth_++;
        continue;
      case 7:
        if (info == 24 && argument < 32) return Step::kBad;
        position_ += headSize;
        break;
      default:  // integers
        position_ += headSize;
        break;
    }
    if (ItemEnded()) return Step::kComplete;
  }
}

// The partial item's bytes, in memory of our own: malloc fails softly where
// a vector would end the process.
class Bytes {
 public:
  Bytes() = default;
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  ~Bytes() { std::free(data_); }

  // False when there is not enough memory.
  bool Append(const uint8_t* data, size_t length) {
    if (length > capacity_ - size_) {
      if (length > SIZE_MAX / 2 - size_) return false;
      const size_t grown = std::max(size_ + length, 2 * capacity_);
      void* moved = std::realloc(data_, grown);
      if (moved == nullptr) return false;
      data_ = static_cast<uint8_t*>(moved);
      capacity_ = grown;
    }
    if (length > 0) std::memcpy(data_ + size_, data, length);
    size_ += length;
    return true;
  }
  // Empty again; the memory of a large item is given back.
  void Clear() {
    size_ = 0;
    if (capacity_ > kKept) {
      std::free(data_);
      data_ = nullptr;
      capacity_ = 0;
    }
  }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }

 private:
  static constexpr size_t kKept = 256 << 10;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// An item the walk refused while containers around the refused place still
// declared more items than the bytes so far hold. Which refusal the whole
// input gets then depends on how much follows: one of those containers, if
// the input ends before its items could, else the walk's. Its bytes are
// dropped, only counted.
struct Doomed {
  Refusal refusal;           // the walk's, from the item's first byte
  std::vector<Unfit> unfit;  // in the order the walk met them
  uint64_t start = 0;        // the item's first byte in the whole input

  // The refusal once `received` bytes of the whole input have come: null
  // while more input could still change it, unless `ended`.
  const Refusal* Settle(uint64_t received, bool ended, Refusal* fit) const {
    const uint64_t have = received - start;
    for (const Unfit& container : unfit) {
      const uint64_t left = have - container.children;
      if (Fits(container.count, container.isMap, left)) continue;
      if (!ended) return nullptr;
      fit->reason = UnfitReason(container.count, container.isMap,
                                static_cast<size_t>(left));
      fit->offset = container.at;
      return fit;
    }
    return &refusal;
  }
};

class StreamDecoder;

}  // namespace

// The decoders of one environment that the engine has not collected yet:
// those left are freed when the environment ends.
struct LiveDecoders {
  std::unordered_set<StreamDecoder*> all;
};

namespace {

class StreamDecoder {
 public:
  // `self` holds the codec's data object, and so the codec, as long as the
  // decoder lives.
  StreamDecoder(Isolate* isolate, const Codec* codec, LiveDecoders* live,
                Local<Object> self)
      : isolate_(isolate), codec_(codec), live_(live), self_(isolate, self) {
    self_.SetWeak(this, Collected, v8::WeakCallbackType::kParameter);
    live_->all.insert(this);
  }
  StreamDecoder(const StreamDecoder&) = delete;
  StreamDecoder& operator=(const StreamDecoder&) = delete;

  static StreamDecoder* Of(const FunctionCallbackInfo<Value>& info) {
    return static_cast<StreamDecoder*>(
        compat::AlignedPointer(info.Data().As<Object>(), 0));
  }
  void Write(const FunctionCallbackInfo<Value>& info);
  void End(const FunctionCallbackInfo<Value>& info);

 private:
  enum class State { kOpen, kRefused, kStopped, kEnded };

  // The engine is told of the memory held (see Account), so that a dropped
  // decoder is collected as soon as it matters. Telling it of less only
  // updates a count, which a collection's callback may do.
  static void Collected(const v8::WeakCallbackInfo<StreamDecoder>& info) {
    StreamDecoder* decoder = info.GetParameter();
    decoder->live_->all.erase(decoder);
    decoder->isolate_->AdjustAmountOfExternalAllocatedMemory(
        -static_cast<int64_t>(decoder->reported_));
    delete decoder;
  }

  // Tells the engine how much memory the partial item holds now.
  void Account() {
    const size_t held = pending_.capacity();
    if (held == reported_) return;
    isolate_->AdjustAmountOfExternalAllocatedMemory(
        static_cast<int64_t>(held) - static_cast<int64_t>(reported_));
    reported_ = held;
  }
  struct Accounted {
    StreamDecoder* decoder;
    ~Accounted() { decoder->Account(); }
  };

  Local<Object> CodecData() {
    return self_.Get(isolate_)->GetInternalField(1).As<Value>().As<Object>();
  }
  // A tag hook that writes to or ends its own decoder would find it half
  // way through a chunk: refused.
  bool Enter();
  struct Busy {
    StreamDecoder* decoder;
    ~Busy() { decoder->busy_ = false; }
  };
  bool Usable(bool writing);
  void Throw(std::vector<Local<Value>> items);
  void Refuse(const Refusal& refusal, uint64_t start,
              const std::vector<Local<Value>>& items);
  void Stop() { state_ = State::kStopped; }
  // The walk of an item that starts at `start` in the whole input threw:
  // the engine's exception goes on, or a tag hook's is thrown as the cause
  // of ours.
  void Threw(DecodeWalk& walk, uint64_t start) {
    Stop();
    if (walk.cause.IsEmpty()) return;
    walk.causeOffset += static_cast<size_t>(start);
    ThrowHookFailure(walk);
  }
  bool Hold(const uint8_t* data, size_t length);
  bool Settle(std::vector<Local<Value>>* items);
  bool Doom(const DecodeWalk& walk, std::vector<Unfit>* unfit, uint64_t start,
            const std::vector<Local<Value>>& items);

  Isolate* isolate_;
  const Codec* codec_;
  LiveDecoders* live_;
  v8::Global<Object> self_;
  State state_ = State::kOpen;
  Refusal refusal_;        // kRefused: the refusal, from the input's start
  uint64_t received_ = 0;  // bytes of the input so far
  Bytes pending_;          // the partial item
  size_t reported_ = 0;    // pending_'s memory, as the engine was told
  uint64_t pendingStart_ = 0;
  HeadScan scan_{codec_};
  bool doomed_ = false;
  bool busy_ = false;
  Doomed doom_;
};

bool StreamDecoder::Enter() {
  if (!busy_) return busy_ = true;
  ThrowTypeError(isolate_, kDecoderBusyMessage);
  return false;
}

// Whether a call may go on; else its error is thrown. end() may come again.
bool StreamDecoder::Usable(bool writing) {
  switch (state_) {
    case State::kOpen:
      return true;
    case State::kRefused:
      Throw({});
      return false;
    case State::kStopped:
      ThrowTypeError(isolate_, kDecoderStoppedMessage);
      return false;
    case State::kEnded:
      if (writing) ThrowTypeError(isolate_, kDecoderEndedMessage);
      return false;
  }
  return false;
}

// Throws the refusal, with the items that came before it in this call.
void StreamDecoder::Throw(std::vector<Local<Value>> items) {
  Local<Object> error;
  Local<Array> values;
  if (!NewRefusal(isolate_, nullptr, refusal_).ToLocal(&error) ||
      !ItemsArray(isolate_, codec_, &items).ToLocal(&values)) {
    return;
  }
  if (error
          ->CreateDataProperty(isolate_->GetCurrentContext(),
                               Name(isolate_, "values"), values)
          .IsNothing()) {
    return;
  }
  isolate_->ThrowException(error);
}

// `refusal` counts from `start` in the whole input.
void StreamDecoder::Refuse(const Refusal& refusal, uint64_t start,
                           const std::vector<Local<Value>>& items) {
  state_ = State::kRefused;
  refusal_ = refusal;
  refusal_.offset = static_cast<size_t>(start + refusal.offset);
  refusal_.itemStart = static_cast<size_t>(start);
  pending_.Clear();
  doomed_ = false;
  Throw(items);
}

// Keeps data[0, length) as the start of a partial item.
bool StreamDecoder::Hold(const uint8_t* data, size_t length) {
  if (pending_.Append(data, length)) return true;
  Stop();
  ThrowRangeError(isolate_, kDecodeOutOfMemoryMessage);
  return false;
}

// The walk refused the item that starts at `start` in the whole input: at
// once, unless some container around the refused place may yet not fit.
bool StreamDecoder::Doom(const DecodeWalk& walk, std::vector<Unfit>* unfit,
                         uint64_t start,
                         const std::vector<Local<Value>>& items) {
  if (unfit->empty()) return Refuse(walk.refusal, start, items), false;
  doomed_ = true;
  doom_.refusal = walk.refusal;
  doom_.unfit.swap(*unfit);
  doom_.start = start;
  pending_.Clear();
  Refusal fit;
  if (const Refusal* settled = doom_.Settle(received_, false, &fit)) {
    return Refuse(*settled, start, items), false;
  }
  return true;
}

// The scan met bytes that cannot become an item: the walk says why.
bool StreamDecoder::Settle(std::vector<Local<Value>>* items) {
  std::vector<Unfit> unfit;
  DecodeWalk walk =
      NewWalk(isolate_, codec_, CodecData(), pending_.data(), pending_.size());
  walk.unfit = &unfit;
  Local<Value> value;
  size_t size;
  switch (DecodeOne(&walk, &value, &size)) {
    case Outcome::kRefused:
      return Doom(walk, &unfit, pendingStart_, *items);
    case Outcome::kThrew:
      Threw(walk, pendingStart_);
      return false;
    case Outcome::kValue:
    case Outcome::kPartial:
      break;
  }
  // The scan and the walk disagree: never seen, but refused all the same.
  Refusal refusal{"not well-formed", scan_.position()};
  Refuse(refusal, pendingStart_, *items);
  return false;
}

void StreamDecoder::Write(const FunctionCallbackInfo<Value>& info) {
  if (!Enter()) return;
  Busy busy{this};
  if (!Usable(true)) return;
  Accounted accounted{this};
  DecodeInProgress inProgress(codec_->state);
  const uint8_t* data;
  size_t length;
  HeldInput held;
  if (!GetCodecInput(info, codec_, &held, &data, &length)) return;
  const uint64_t chunkStart = received_;
  received_ += length;
  std::vector<Local<Value>> items;
  size_t from = 0;  // where the items that start in this chunk begin
  if (doomed_) {
    Refusal fit;
    if (const Refusal* settled = doom_.Settle(received_, false, &fit)) {
      return Refuse(*settled, doom_.start, items);
    }
    from = length;
  } else if (!pending_.empty()) {
    const size_t held = pending_.size();
    if (!Hold(data, length)) return;
    switch (scan_.Scan(pending_.data(), pending_.size())) {
      case HeadScan::Step::kMore:
        from = length;
        break;
      case HeadScan::Step::kBad:
        if (!Settle(&items)) return;
        from = length;
        break;
      case HeadScan::Step::kComplete: {
        const size_t end = scan_.position();
        DecodeWalk walk =
            NewWalk(isolate_, codec_, CodecData(), pending_.data(), end);
        Local<Value> value;
        size_t size;
        switch (DecodeOne(&walk, &value, &size)) {
          case Outcome::kValue:
            items.push_back(value);
            break;
          case Outcome::kThrew:
            return Threw(walk, pendingStart_);
          case Outcome::kRefused:
          case Outcome::kPartial:
            return Refuse(walk.refusal, pendingStart_, items);
        }
        from = end - held;
        pending_.Clear();
        scan_.Reset();
        break;
      }
    }
  }
  // The items that start in this chunk, decoded where they lie.
  std::vector<Unfit> unfit;
  DecodeWalk walk = NewWalk(isolate_, codec_, CodecData(), data, length);
  walk.unfit = &unfit;
  while (from < length) {
    walk.start = data + from;
    Local<Value> value;
    size_t size;
    // Tag hooks run on whole items only: one that the chunk cuts short is
    // held until it is whole, and decoded once then.
    HeadScan whole(codec_);
    const Outcome outcome =
        !codec_->tagHooks.empty() &&
                whole.Scan(data + from, length - from) == HeadScan::Step::kMore
            ? Outcome::kPartial
            : DecodeOne(&walk, &value, &size);
    switch (outcome) {
      case Outcome::kValue:
        items.push_back(value);
        from += size;
        continue;
      case Outcome::kThrew:
        return Threw(walk, chunkStart + from);
      case Outcome::kRefused:
        if (!Doom(walk, &unfit, chunkStart + from, items)) return;
        break;
      case Outcome::kPartial:
        pendingStart_ = chunkStart + from;
        if (!Hold(data + from, length - from)) return;
        if (scan_.Scan(pending_.data(), pending_.size()) !=
                HeadScan::Step::kMore &&
            !Settle(&items)) {
          return;
        }
        break;
    }
    break;
  }
  Local<Array> array;
  if (!ItemsArray(isolate_, codec_, &items).ToLocal(&array)) return Stop();
  info.GetReturnValue().Set(array);
}

void StreamDecoder::End(const FunctionCallbackInfo<Value>&) {
  if (!Enter()) return;
  Busy busy{this};
  if (!Usable(false)) return;
  Accounted accounted{this};
  DecodeInProgress inProgress(codec_->state);
  state_ = State::kEnded;
  if (doomed_) {
    Refusal fit;
    return Refuse(*doom_.Settle(received_, true, &fit), doom_.start, {});
  }
  if (pending_.empty()) return;
  // What the walk gives on the rest of the input is what decodeSequence
  // gives on the whole of it.
  DecodeWalk walk =
      NewWalk(isolate_, codec_, CodecData(), pending_.data(), pending_.size());
  Local<Value> value;
  size_t size;
  switch (DecodeOne(&walk, &value, &size)) {
    case Outcome::kThrew:
      return Threw(walk, pendingStart_);
    case Outcome::kRefused:
    case Outcome::kPartial:
      return Refuse(walk.refusal, pendingStart_, {});
    case Outcome::kValue:
      break;
  }
  // The scan and the walk disagree: never seen, but refused all the same.
  Refuse({"not well-formed", pending_.size()}, pendingStart_, {});
}

void DecoderWrite(const FunctionCallbackInfo<Value>& info) {
  StreamDecoder::Of(info)->Write(info);
}

void DecoderEnd(const FunctionCallbackInfo<Value>& info) {
  StreamDecoder::Of(info)->End(info);
}

void FreeLiveDecoders(void* data) {
  ModuleState* state = static_cast<ModuleState*>(data);
  for (StreamDecoder* decoder : state->liveDecoders->all) delete decoder;
  delete state->liveDecoders;
  state->liveDecoders = nullptr;
}

}  // namespace

// decodeFirst(input): [value, rest], rest a view of the bytes after the item
// in the same memory as the input.
void CodecDecodeFirst(const FunctionCallbackInfo<Value>& info) {
  Isolate* isolate = info.GetIsolate();
  Local<Object> hooks = info.Data().As<Object>();
  const Codec* codec = CodecOf(hooks);
  const uint8_t* data;
  size_t length;
  HeldInput held;
  if (!GetCodecInput(info, codec, &held, &data, &length)) return;
  DecodeInProgress inProgress(codec->state);
  DecodeWalk walk = NewWalk(isolate, codec, hooks, data, length);
  Local<Value> value;
  size_t size;
  switch (DecodeOne(&walk, &value, &size)) {
    case Outcome::kValue:
      break;
    case Outcome::kThrew:
      if (!walk.cause.IsEmpty()) ThrowHookFailure(walk);
      return;
    case Outcome::kRefused:
    case Outcome::kPartial:
      return ThrowRefusal(isolate, nullptr, walk.refusal);
  }
  Local<v8::ArrayBuffer> buffer;
  size_t offset = size;
  if (info[0]->IsArrayBuffer()) {
    buffer = info[0].As<v8::ArrayBuffer>();
  } else {
    Local<v8::ArrayBufferView> view = info[0].As<v8::ArrayBufferView>();
    buffer = view->Buffer();
    offset += view->ByteOffset();
  }
  Local<Value> rest;
  if (offset + (length - size) <= buffer->ByteLength()) {
    rest = v8::Uint8Array::New(buffer, offset, length - size);
  } else {
    // A hook took the input's memory away (a detach, a transfer, a shrink):
    // the rest is a copy of what it held.
    void* copy = std::malloc(length - size > 0 ? length - size : 1);
    if (copy == nullptr) {
      return ThrowRangeError(isolate, kDecodeOutOfMemoryMessage);
    }
    if (length > size) std::memcpy(copy, data + size, length - size);
    Local<v8::ArrayBuffer> own = v8::ArrayBuffer::New(
        isolate,
        v8::ArrayBuffer::NewBackingStore(
            copy, length - size,
            [](void* bytes, size_t, void*) { std::free(bytes); }, nullptr));
    rest = v8::Uint8Array::New(own, 0, length - size);
  }
  Local<Value> pair[] = {value, rest};
  info.GetReturnValue().Set(Array::New(isolate, pair, 2));
}

// decoder(): { write(chunk), end() }, functions that work detached too. Both
// hold the object, which holds the decoder until it is collected.
void CodecDecoder(const FunctionCallbackInfo<Value>& info) {
  Isolate* isolate = info.GetIsolate();
  Local<Context> context = isolate->GetCurrentContext();
  Local<Object> data = info.Data().As<Object>();
  const Codec* codec = CodecOf(data);
  ModuleState* state = codec->state;
  if (state->decoders.IsEmpty()) {
    Local<v8::ObjectTemplate> tmpl = v8::ObjectTemplate::New(isolate);
    tmpl->SetInternalFieldCount(2);
    state->decoders.Reset(isolate, tmpl);
    // Run before the module state's own hook, added first.
    state->liveDecoders = new LiveDecoders();
    node::AddEnvironmentCleanupHook(isolate, FreeLiveDecoders, state);
  }
  Local<Object> self;
  if (!state->decoders.Get(isolate)->NewInstance(context).ToLocal(&self)) {
    return;
  }
  self->SetInternalField(1, data);
  compat::SetAlignedPointer(
      self, 0, new StreamDecoder(isolate, codec, state->liveDecoders, self));
  static constexpr struct {
    const char* name;
    v8::FunctionCallback entry;
    int length;
  } kMethods[] = {{"write", DecoderWrite, 1}, {"end", DecoderEnd, 0}};
  for (const auto& row : kMethods) {
    Local<Function> function;
    Local<String> name;
    if (!Function::New(context, row.entry, self, row.length,
                       v8::ConstructorBehavior::kThrow)
             .ToLocal(&function) ||
        !String::NewFromUtf8(isolate, row.name).ToLocal(&name)) {
      return;
    }
    function->SetName(name);
    if (self->CreateDataProperty(context, name, function).IsNothing()) return;
  }
  info.GetReturnValue().Set(self);
}

}  // namespace addon
