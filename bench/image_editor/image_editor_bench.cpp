// The image editor's operations on a 4000 × 3000 photo-like picture (12 million pixels), and
// the peak memory of reading a large file with and without scaling it down.
//
//   build/image_editor_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <glib.h>

#include "views/image_editor/edits.h"
#include "views/image_editor/image_editor.h"
#include "views/image_editor/picture.h"
#include "views/image_editor/picture_ops.h"

namespace brelo::editor {
namespace {

// Smooth gradients with grain, like a photo (JPEG compresses it like one).
Picture photo(int w, int h, int grain = 12) {
  Picture p = Picture::create(w, h);
  std::uint32_t seed = 7;
  // A fixed starting seed makes the grain, and so the JPEG's size, the same on each run; the
  // unsigned multiplication wraps without harm.
  auto noise = [&] {
    seed = seed * 1664525u + 1013904223u;
    // The top byte is folded into -grain..grain: with grain 12, a byte of 130 gives 130 % 25 - 12
    // = -7. A grain of 0 gives plain gradients.
    return grain ? int(seed >> 24) % (2 * grain + 1) - grain : 0;
  };
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(p.data() + std::size_t(y) * std::size_t(p.stride()));
    for (int x = 0; x < w; ++x) {
      // The clamp keeps a channel within its byte. Near the bottom green reaches 254, and 254 + 12
      // = 266 would spill into red; near the top it can fall to -12, which as an unsigned value
      // would overwrite the other channels.
      auto c = [&](double v) { return std::uint32_t(std::clamp(int(v) + noise(), 0, 255)); };
      row[x] = 0xff000000u | c(128 + 100 * std::sin(x / 300.0)) << 16 | c(255.0 * y / h) << 8 | c(90 + 60 * std::cos((x + y) / 500.0));
    }
  }
  // The pixels were written behind cairo's back, so it has to be told before it uses the surface
  // again.
  cairo_surface_mark_dirty(p.surface());
  return p;
}

const Picture& twelveMegapixels() {
  static const Picture p = photo(4000, 3000);
  return p;
}
const std::string& twelveMegapixelJpeg() {
  static const std::string jpeg = encodeJpeg(twelveMegapixels(), 4000);
  return jpeg;
}

void BM_ReadJpeg(benchmark::State& state) {
  const int fit = int(state.range(0));
  // The JPEG is built once and shared, so each pass decodes the same bytes; DoNotOptimize keeps
  // the unused picture from being dropped.
  for (auto _ : state) benchmark::DoNotOptimize(decodePicture(twelveMegapixelJpeg(), fit));
  state.counters["file_MB"] = twelveMegapixelJpeg().size() / 1e6;
}
BENCHMARK(BM_ReadJpeg)->Arg(0)->Arg(ImageEditor::kWorkSide)->Arg(2400)->Unit(benchmark::kMillisecond);

void BM_Edit(benchmark::State& state, Edit edit) {
  // Each pass starts from the same untouched picture, so edits don't pile up from one iteration to
  // the next.
  for (auto _ : state) benchmark::DoNotOptimize(applyEdit(twelveMegapixels(), edit));
}

Edit strokes() {
  Paint paint;
  for (int i = 0; i < 10; ++i) {
    Shape s;
    s.width = 20;
    // Every stroke stays inside the picture: x ends at 200 + 199 * 17 = 3583, and the lowest wave
    // reaches at most 300 + 9 * 250 + 80 = 2630.
    for (int k = 0; k < 200; ++k) s.points.push_back({200.0 + k * 17, 300.0 + i * 250 + 80 * std::sin(k / 10.0)});
    paint.shapes.push_back(s);
  }
  return paint;
}

Edit brushes() {
  Paint paint;
  for (ShapeKind kind : {ShapeKind::blur, ShapeKind::pixelate}) {
    Shape s;
    s.kind = kind;
    s.width = 120;
    s.points = {{200, 1500}, {3800, 1500}};
    paint.shapes.push_back(s);
  }
  return paint;
}

Edit text() {
  Layer l;
  l.text = "Lisbonne, jour 3 🌞";
  l.fontSize = 300;
  l.centre = {2000, 1500};
  l.rotation = 0.3;
  l.background = TextBackground::translucent;
  return Layers{{l}};
}

BENCHMARK_CAPTURE(BM_Edit, rotate, Edit{CropRotate{1, false, false, 0, 0, 1, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Edit, crop_and_mirror, Edit{CropRotate{0, true, false, 0.1, 0.1, 0.8, 0.8}})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Edit, tune, Edit{Tune{0.1, 0.2}})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Edit, sepia, Edit{Filter{"Sepia"}})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Edit, blur_30_percent, Edit{Blur{0.3}})->Unit(benchmark::kMillisecond);
// The shapes are built as the call's arguments are evaluated, before the timed loop begins.
BENCHMARK_CAPTURE(BM_Edit, ten_strokes, strokes())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Edit, blur_and_pixelate_brushes, brushes())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Edit, text_layer, text())->Unit(benchmark::kMillisecond);

void BM_Answer(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) bytes = editorAnswer(twelveMegapixels()).size();
  state.counters["jpeg_MB"] = bytes / 1e6;
}
BENCHMARK(BM_Answer)->Unit(benchmark::kMillisecond);

long maxRssMiB() {
  // Linux gives ru_maxrss in KiB. It is a high-water mark that never falls, so a later decode in
  // the same process would show growth only beyond the earlier peak.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

}  // namespace
}  // namespace brelo::editor

// `image_editor_bench --peak <file> <fit>`: reads the file, then reports how much the peak
// memory grew while the picture was decoded.
int peakOf(const char* path, int fit) {
  using namespace brelo::editor;
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return 1;
  std::string bytes;
  char buffer[1 << 16];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.append(buffer, n);
  std::fclose(f);
  // Taken once the whole file is in memory, so that its bytes don't count as growth.
  const long before = maxRssMiB();
  Picture p = decodePicture(bytes, fit);
  std::printf("  read with fit %d: %d × %d, peak memory +%ld MiB\n", fit, p.width(), p.height(), maxRssMiB() - before);
  return 0;
}

int main(int argc, char** argv) {
  using namespace brelo::editor;
  if (argc == 4 && std::strcmp(argv[1], "--peak") == 0) return peakOf(argv[2], std::atoi(argv[3]));
  {
    // A 48-million-pixel PNG read for the preview (2400), for the editor (4000) and whole, each
    // in a fresh process.
    const std::string path = std::string(g_get_tmp_dir()) + "/image-editor-bench.png";
    {
      const std::string png = encodePng(photo(8000, 6000, 0));
      std::FILE* f = std::fopen(path.c_str(), "wb");
      std::fwrite(png.data(), 1, png.size(), f);
      std::fclose(f);
      std::printf("48 Mpx PNG (%.1f MB):\n", png.size() / 1e6);
      // The children write to the same output, so the heading must leave this process's buffer
      // before they start.
      std::fflush(stdout);
    }
    for (int fit : {2400, 4000, 0}) {
      const std::string command = std::string(argv[0]) + " --peak " + path + " " + std::to_string(fit);
      if (std::system(command.c_str()) != 0) std::printf("  read with fit %d failed\n", fit);
    }
    std::remove(path.c_str());
  }
  (void)twelveMegapixelJpeg();  // made before the timings
  // The benchmark flags are read only here, so the peak readings above run whatever the filter
  // says.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
