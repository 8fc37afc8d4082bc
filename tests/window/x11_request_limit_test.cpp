// An image whose requests fill the X server's maximum request length to the last word arrives whole.
#include "x11_test_support.h"

namespace {

using namespace x11_test;

// The server of this test takes big requests of up to 8 MiB less a word (2^21 - 1 words): unlike 4 MiB
// (2^20 - 1, whose room for pixels is 8 times a prime), that leaves room for rows of a window's width
// to add up to it exactly. A request over the maximum closes Qt's connection (libxcb shuts it down rather
// than send it), and the program with it: the split must use all the room there is and never a word more.
TEST_F(X11ImageOutputTest, RequestsFilledToTheLastWordArrive) {
    const size_t maxWords = MaxRequestBytes() / 4;
    // What a PutImage request's pixels may fill: the maximum less its fixed part (6 words) and a big
    // request's length word.
    const size_t roomWords = maxWords - 7;
    int width = 0;
    for (int w = kScreen.width(); w >= 256 && !width; --w)
        if (roomWords % size_t(w) == 0 && roomWords / size_t(w) * 3 / 2 <= size_t(kScreen.height())) width = w;
    ASSERT_NE(width, 0) << "no width of this screen fills a request of " << maxWords << " words exactly";
    const int rows = static_cast<int>(roomWords / size_t(width));
    // The first request exactly full, the second half full.
    const QImage image = Pattern({width, rows + rows / 2});
    SCOPED_TRACE(testing::Message() << width << "x" << image.height() << ", " << rows << " rows in a full request");
    const QRect region(QPoint(0, 0), image.size());
    ASSERT_TRUE(output_->FillBlack(region));
    ASSERT_TRUE(output_->Put(image));
    EXPECT_TRUE(SamePixels(ReadBack(output_->window(), region), image));
    // The connection still stands: a request it refused would have shut it down.
    EXPECT_EQ(xcb_connection_has_error(Connection()), 0);
}

}  // namespace
