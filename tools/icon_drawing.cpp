/*
 * Rasterises the icon by supersampling: draw_icon maps a 4×4 grid of sample points per pixel onto
 * the 32-unit grid, cream_at tests each point against the head, stem and base shapes, with grille
 * gaps cut out of the head, and the share of hits blends brand colour into cream.
 */
#include "icon_drawing.h"

#include <cmath>

namespace {

constexpr double kBrand[3] = {0xCA, 0x36, 0x04};
constexpr double kCream[3] = {0xF9, 0xF5, 0xE6};

bool in_head(double u, double v) {
  // Ellipse centred at (16, 12) with radii 9 and 7 units.
  const double x = (u - 16.0) / 9.0, y = (v - 12.0) / 7.0;
  return x * x + y * y <= 1.0;
}

// The grille: crossing diagonal bars inside the head's rim; the gaps between them are small
// diamonds of the background.
bool in_grille_gap(double u, double v) {
  const double x = (u - 16.0) / 7.6, y = (v - 12.0) / 5.6;
  if (x * x + y * y > 1.0) return false;
  constexpr double period = 3.4, bar = 1.5;
  const double d1 = std::fmod(u + v, period);
  // Adding 64 keeps the dividend non-negative across the grid, since fmod keeps the dividend's
  // sign.
  const double d2 = std::fmod(u - v + 64.0, period);
  // A gap needs both diagonal distances past the bar width, leaving diamonds 1.9 units across.
  return d1 >= bar && d2 >= bar;
}

bool in_stem(double u, double v) { return u >= 15.0 && u < 17.0 && v >= 19.0 && v < 23.0; }

bool in_base(double u, double v) {
  if (v < 23.0 || v >= 27.0) return false;
  if (u >= 12.0 && u < 20.0) return true;
  // Rounded ends are discs of radius 2 centred at (12, 25) and (20, 25).
  const double cx = u < 12.0 ? 12.0 : 20.0;
  return (u - cx) * (u - cx) + (v - 25.0) * (v - 25.0) <= 4.0;
}

bool cream_at(double u, double v) {
  if (in_head(u, v)) return !in_grille_gap(u, v);
  return in_stem(u, v) || in_base(u, v);
}

}  // namespace

std::vector<uint8_t> draw_icon(int size) {
  constexpr int kSamples = 4;  // per axis, for anti-aliased edges
  std::vector<uint8_t> rgba(static_cast<size_t>(size) * size * 4);
  // At size 64, unit is 0.5, so each pixel spans half a grid unit.
  const double unit = 32.0 / size;
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      int hits = 0;
      for (int sy = 0; sy < kSamples; ++sy)
        for (int sx = 0; sx < kSamples; ++sx)
          hits += cream_at((px + (sx + 0.5) / kSamples) * unit, (py + (sy + 0.5) / kSamples) * unit);
      // For example, 8 of 16 hits gives 0.5, a colour halfway between brand and cream.
      const double a = static_cast<double>(hits) / (kSamples * kSamples);
      uint8_t* p = &rgba[(static_cast<size_t>(py) * size + px) * 4];
      for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(std::lround(kBrand[c] + (kCream[c] - kBrand[c]) * a));
      p[3] = 255;
    }
  }
  return rgba;
}
