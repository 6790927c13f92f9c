/*
 * Reads lines of text from a Bitmap with Tesseract. The first call sets the engine up and later
 * calls reuse it, including a failed setup, which is not tried again. Each call then hands over
 * the pixels, runs recognition, collects trimmed lines with their confidence, and clears the
 * engine for the next picture.
 */
#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include "system_parts.h"

namespace ocr_helper {

struct TextRecognizer::State {
  tesseract::TessBaseAPI api;
  bool ready = false;
};

TextRecognizer::TextRecognizer() = default;
// The state is absent if nothing was ever recognized.
TextRecognizer::~TextRecognizer() {
  if (state_) state_->api.End();
}

Recognition TextRecognizer::recognize(const Bitmap& bitmap) {
  if (!state_) {
    // One thread: the recognizer's own worker threads spin while they wait, which costs far
    // more than they give back as soon as the machine has other work (several helpers, a scan).
    omp_set_max_active_levels(0);
    state_ = std::make_unique<State>();
    state_->ready = state_->api.Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY) == 0;
    if (state_->ready) state_->api.SetPageSegMode(tesseract::PSM_AUTO);
  }
  if (!state_->ready)
    return RecognitionFailure{"the English recognition data could not be loaded (Tesseract's eng.traineddata)"};
  if (bitmap.channels != 1 && bitmap.channels != 3 && bitmap.channels != 4)
    return RecognitionFailure{"unsupported bitmap layout"};
  tesseract::TessBaseAPI& api = state_->api;
  api.SetImage(bitmap.pixels.data(), bitmap.width, bitmap.height, bitmap.channels, static_cast<int>(bitmap.stride));
  // Rounded to the nearest whole number: 299.6 becomes 300. Without a known resolution Tesseract
  // is left to its own estimate.
  if (bitmap.dpi > 0) api.SetSourceResolution(static_cast<int>(bitmap.dpi + 0.5));
  if (api.Recognize(nullptr) != 0) return RecognitionFailure{"the recognizer could not read the image"};

  std::vector<RecognizedLine> lines;
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  if (it) {
    do {
      std::unique_ptr<char[]> raw(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
      // In a do-while loop, continue goes to the condition, so the iterator still moves on and
      // skipping a line cannot loop forever.
      if (!raw) continue;
      std::string text(raw.get());
      const size_t begin = text.find_first_not_of(" \t\r\n");
      if (begin == std::string::npos) continue;
      text = text.substr(begin, text.find_last_not_of(" \t\r\n") + 1 - begin);
      // Tesseract gives percentages; callers expect 0 to 1, so 87 becomes 0.87.
      lines.push_back(RecognizedLine{std::move(text), it->Confidence(tesseract::RIL_TEXTLINE) / 100.0f});
    } while (it->Next(tesseract::RIL_TEXTLINE));
  }
  // Drops the picture and its results but keeps the loaded language data.
  api.Clear();
  return lines;
}

}  // namespace ocr_helper
