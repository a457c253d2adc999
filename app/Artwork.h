#pragma once
// The program's own pictures: the product picture of the splash and About
// windows, the panel's placeholder logo and the main window's button glyphs,
// drawn in code so that they live in the source, and the program's icon.
#include <QIcon>
#include <QImage>
#include <QPixmap>

namespace pelmora {

// 520 x 316: the program's name, what it does and the version line.
QImage ProductPicture();
// The image panel's picture while no file is picked: Width x 64 pixels (times
// Scale, for screens with more device pixels per pixel), the texts fitted to
// the width. The default width is the room inside the panel as first laid out
// (180 pixels less its 2-pixel frame on each side), so it shows unscaled.
constexpr int kPlaceholderLogoWidth = 176;
constexpr int kPlaceholderLogoHeight = 64;
QImage PlaceholderLogo(int Width = kPlaceholderLogoWidth, qreal Scale = 1.0);

// The program's icon for every window: the desktop entry's SVG icon, rendered
// in the hicolor sizes that are installed beside it.
constexpr int kProgramIconSizes[] = {16, 24, 32, 48, 64, 128, 256};
QIcon ProgramIcon();

// The main window's command buttons.
enum class TGlyph { About, Add, AddAll, Up, Down, Remove, RemoveAll, Preview, Convert };
// The icon theme's picture for the button when the theme has one, else the drawn one.
QIcon ButtonGlyph(TGlyph Kind);
// The drawn picture: 16 x 16 pixels on a transparent ground.
QPixmap DrawnGlyph(TGlyph Kind);

} // namespace pelmora
