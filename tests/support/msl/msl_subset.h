// The part of the Metal shading language that our MSL texts use, declared in
// C++ so that a C++ compiler can check a text for what a shader compiler
// would refuse first: names that are not declared, calls that match no
// function, values of one type where another is needed (a float3 where a
// float4 goes, a vector of ints added to one of floats, a constructor given
// too few or too many components), writes to a swizzle that names a
// component twice. The texts include <metal_stdlib>; the file of that name
// beside this one includes this header, so a text is compiled unchanged:
//   clang++ -x c++ -std=c++17 -fsyntax-only -nostdinc -w -I tests/support/msl TEXT
//
// It is written from the texts our emitters and fixed passes produce (the
// vertex programs, the fixed-function vertex shader, the register combiners'
// fragment shaders, the utility library and SMAA's passes) and holds what
// they use and little more: a text that reaches for something else fails
// here, and then either the text is wrong or this header grows by what the
// language has.
//
// Where MSL and C++ differ in a way this header cannot express, the part is
// checked by reading instead:
// - Function kinds (vertex, fragment) and the address spaces (constant,
//   device, thread) are words that vanish here. That an entry point's buffer
//   arguments name an address space, and which, is read; that a function
//   used as a pipeline's vertex or fragment function has that kind is the
//   GPU stand-in's check (host/metal).
// - Attributes ([[buffer(n)]], [[texture(n)]], [[stage_in]], [[position]],
//   [[color(0)]] ...) are ignored here. The stand-in reads the binding
//   attributes of each entry point and checks them against what a draw
//   binds; the rest is read.
// - A floating literal without a suffix is a float in MSL and a double in
//   C++. The scalar functions here take floats, so a double converts as a
//   float literal would; arithmetic on literals is done in double here, which
//   changes no type a text declares.
// - A swizzle is an lvalue of its vector type here, also on a value that is
//   const or temporary, and it binds to a thread reference, which MSL refuses
//   (SMAA's adaptation copies swizzled values into temporaries for that);
//   only a swizzle that names a component twice is read-only here.
// - Integer and float promotions follow C++; MSL's own rules differ only for
//   half and the short types, which the texts do not use.
#pragma once

// The words of function kinds and address spaces.
#define vertex
#define fragment
#define kernel
#define constant
#define device
#define thread
#define threadgroup

namespace metal {

using uint = unsigned int;
using ushort = unsigned short;
using uchar = unsigned char;

namespace msl_detail {

template <bool B, class T = int>
struct enable {};
template <class T>
struct enable<true, T> {
    using type = T;
};
template <bool B>
using only_if = typename enable<B>::type;

template <bool B, class A, class C>
struct choose {
    using type = A;
};
template <class A, class C>
struct choose<false, A, C> {
    using type = C;
};

template <class T>
struct identity {
    using type = T;
};
// A scalar argument beside a vector: its type comes from the vector.
template <class T>
using same = typename identity<T>::type;

template <class T>
struct bare {
    using type = T;
};
template <class T>
struct bare<const T> {
    using type = T;
};
template <class T>
struct bare<T&> {
    using type = typename bare<T>::type;
};

template <class A, class B>
constexpr bool same_type = false;
template <class A>
constexpr bool same_type<A, A> = true;

template <class T>
constexpr bool scalar = false;
template <>
constexpr bool scalar<bool> = true;
template <>
constexpr bool scalar<int> = true;
template <>
constexpr bool scalar<uint> = true;
template <>
constexpr bool scalar<float> = true;
// Literals: 1.0 is a float in MSL.
template <>
constexpr bool scalar<double> = true;

template <class T>
constexpr bool integral = same_type<T, int> || same_type<T, uint>;
template <class T>
constexpr bool floating = same_type<T, float> || same_type<T, double>;

template <class T, int N>
struct vector;

// The number of components a constructor argument gives: 1 a scalar, N a
// vector of the element type, 0 (refused) anything else.
template <class T, class A>
struct components {
    static constexpr int value = scalar<A> ? 1 : 0;
};
template <class T, int M>
struct components<T, vector<T, M>> {
    static constexpr int value = M;
};

template <class T, int N, class... A>
constexpr bool fills() {
    const int counts[] = {components<T, typename bare<A>::type>::value...};
    int sum = 0;
    for (int c : counts) {
        if (c == 0) return false;
        sum += c;
    }
    return sum == N;
}

constexpr bool distinct(const int* i, int n) {
    for (int a = 0; a < n; a++)
        for (int b = a + 1; b < n; b++)
            if (i[a] == i[b]) return false;
    return true;
}
template <int... I>
constexpr bool distinct_lanes() {
    const int i[] = {I...};
    return distinct(i, int(sizeof...(I)));
}

// A swizzle: a vector of its length, read-only when it names a component
// twice.
template <class T, int... I>
using lanes =
    typename choose<distinct_lanes<I...>(), vector<T, int(sizeof...(I))>, const vector<T, int(sizeof...(I))>>::type;

// The component names, one list a nesting level (a macro does not expand
// inside its own expansion).
#define MSL_C_XY_A(F, ...) F(x, 0, __VA_ARGS__) F(y, 1, __VA_ARGS__)
#define MSL_C_XY_B(F, ...) F(x, 0, __VA_ARGS__) F(y, 1, __VA_ARGS__)
#define MSL_C_XY_C(F, ...) F(x, 0, __VA_ARGS__) F(y, 1, __VA_ARGS__)
#define MSL_C_XY_D(F, ...) F(x, 0, __VA_ARGS__) F(y, 1, __VA_ARGS__)
#define MSL_C_XYZ_A(F, ...) MSL_C_XY_A(F, __VA_ARGS__) F(z, 2, __VA_ARGS__)
#define MSL_C_XYZ_B(F, ...) MSL_C_XY_B(F, __VA_ARGS__) F(z, 2, __VA_ARGS__)
#define MSL_C_XYZ_C(F, ...) MSL_C_XY_C(F, __VA_ARGS__) F(z, 2, __VA_ARGS__)
#define MSL_C_XYZ_D(F, ...) MSL_C_XY_D(F, __VA_ARGS__) F(z, 2, __VA_ARGS__)
#define MSL_C_XYZW_A(F, ...) MSL_C_XYZ_A(F, __VA_ARGS__) F(w, 3, __VA_ARGS__)
#define MSL_C_XYZW_B(F, ...) MSL_C_XYZ_B(F, __VA_ARGS__) F(w, 3, __VA_ARGS__)
#define MSL_C_XYZW_C(F, ...) MSL_C_XYZ_C(F, __VA_ARGS__) F(w, 3, __VA_ARGS__)
#define MSL_C_XYZW_D(F, ...) MSL_C_XYZ_D(F, __VA_ARGS__) F(w, 3, __VA_ARGS__)
#define MSL_C_RG_A(F, ...) F(r, 0, __VA_ARGS__) F(g, 1, __VA_ARGS__)
#define MSL_C_RG_B(F, ...) F(r, 0, __VA_ARGS__) F(g, 1, __VA_ARGS__)
#define MSL_C_RG_C(F, ...) F(r, 0, __VA_ARGS__) F(g, 1, __VA_ARGS__)
#define MSL_C_RG_D(F, ...) F(r, 0, __VA_ARGS__) F(g, 1, __VA_ARGS__)
#define MSL_C_RGB_A(F, ...) MSL_C_RG_A(F, __VA_ARGS__) F(b, 2, __VA_ARGS__)
#define MSL_C_RGB_B(F, ...) MSL_C_RG_B(F, __VA_ARGS__) F(b, 2, __VA_ARGS__)
#define MSL_C_RGB_C(F, ...) MSL_C_RG_C(F, __VA_ARGS__) F(b, 2, __VA_ARGS__)
#define MSL_C_RGB_D(F, ...) MSL_C_RG_D(F, __VA_ARGS__) F(b, 2, __VA_ARGS__)
#define MSL_C_RGBA_A(F, ...) MSL_C_RGB_A(F, __VA_ARGS__) F(a, 3, __VA_ARGS__)
#define MSL_C_RGBA_B(F, ...) MSL_C_RGB_B(F, __VA_ARGS__) F(a, 3, __VA_ARGS__)
#define MSL_C_RGBA_C(F, ...) MSL_C_RGB_C(F, __VA_ARGS__) F(a, 3, __VA_ARGS__)
#define MSL_C_RGBA_D(F, ...) MSL_C_RGB_D(F, __VA_ARGS__) F(a, 3, __VA_ARGS__)

// One component, and every swizzle of two, three and four of a set.
#define MSL_S1(a, i, set) static T a;
#define MSL_S2(a, i, set) MSL_C_##set##_B(MSL_S2B, a, i)
#define MSL_S2B(b, j, a, i) static lanes<T, i, j> a##b;
#define MSL_S3(a, i, set) MSL_C_##set##_B(MSL_S3B, set, a, i)
#define MSL_S3B(b, j, set, a, i) MSL_C_##set##_C(MSL_S3C, a, i, b, j)
#define MSL_S3C(c, k, a, i, b, j) static lanes<T, i, j, k> a##b##c;
#define MSL_S4(a, i, set) MSL_C_##set##_B(MSL_S4B, set, a, i)
#define MSL_S4B(b, j, set, a, i) MSL_C_##set##_C(MSL_S4C, set, a, i, b, j)
#define MSL_S4C(c, k, set, a, i, b, j) MSL_C_##set##_D(MSL_S4D, a, i, b, j, c, k)
#define MSL_S4D(d, l, a, i, b, j, c, k) static lanes<T, i, j, k, l> a##b##c##d;
#define MSL_SWIZZLES(set) \
    MSL_C_##set##_A(MSL_S1, set) MSL_C_##set##_A(MSL_S2, set) MSL_C_##set##_A(MSL_S3, set) MSL_C_##set##_A(MSL_S4, set)

// The components and swizzles as static members: only their types matter
// to a check of the text, and a vector may then name swizzles of every
// length without holding vectors of itself.
template <class T, int N>
struct swizzles;
template <class T>
struct swizzles<T, 2> {
    MSL_SWIZZLES(XY)
    MSL_SWIZZLES(RG)
};
template <class T>
struct swizzles<T, 3> {
    MSL_SWIZZLES(XYZ)
    MSL_SWIZZLES(RGB)
};
template <class T>
struct swizzles<T, 4> {
    MSL_SWIZZLES(XYZW)
    MSL_SWIZZLES(RGBA)
};

// A vector of N components of T, with MSL's size and alignment (a
// three-component vector takes four).
template <class T, int N>
struct vector : swizzles<T, N> {
    static constexpr int stored = N == 3 ? 4 : N;
    alignas(sizeof(T) * stored) T lane[stored];

    vector() = default;
    // A scalar fills every component (also as an implicit conversion).
    vector(T s);
    // Components from scalars and vectors of T, N in all. (Two parameters
    // named before the pack: a copy or conversion then never deduces this
    // one, which makes a check of a text a third faster.)
    template <class A0, class A1, class... A, only_if<fills<T, N, A0, A1, A...>()> = 0>
    vector(const A0& first, const A1& second, const A&... rest);
    // Another element type, the same count.
    template <class U, only_if<!same_type<T, U>> = 0>
    explicit vector(const vector<U, N>& other);

    T& operator[](int i);
    const T& operator[](int i) const;
    vector& operator+=(const vector& v);
    vector& operator-=(const vector& v);
    vector& operator*=(const vector& v);
    vector& operator/=(const vector& v);
    vector& operator+=(T s);
    vector& operator-=(T s);
    vector& operator*=(T s);
    vector& operator/=(T s);
};

// C columns of R rows.
template <class T, int C, int R>
struct matrix {
    vector<T, R> columns[C];
    matrix() = default;
    // The diagonal.
    explicit matrix(T s);
    // C columns, or C x R scalars column by column.
    template <class... A, only_if<(sizeof...(A) >= 2 && (fills<T, R, A>() && ...) && sizeof...(A) == C)> = 0>
    matrix(const A&... columns_given);
    template <class... A, only_if<(sizeof...(A) == C * R && (scalar<typename bare<A>::type> && ...))> = 0>
    matrix(const A&... scalars);
    vector<T, R>& operator[](int i);
    const vector<T, R>& operator[](int i) const;
};

enum class access { sample, read, write, read_write };

}  // namespace msl_detail

using access = msl_detail::access;

using bool2 = msl_detail::vector<bool, 2>;
using bool3 = msl_detail::vector<bool, 3>;
using bool4 = msl_detail::vector<bool, 4>;
using int2 = msl_detail::vector<int, 2>;
using int3 = msl_detail::vector<int, 3>;
using int4 = msl_detail::vector<int, 4>;
using uint2 = msl_detail::vector<uint, 2>;
using uint3 = msl_detail::vector<uint, 3>;
using uint4 = msl_detail::vector<uint, 4>;
using float2 = msl_detail::vector<float, 2>;
using float3 = msl_detail::vector<float, 3>;
using float4 = msl_detail::vector<float, 4>;
using float2x2 = msl_detail::matrix<float, 2, 2>;
using float3x3 = msl_detail::matrix<float, 3, 3>;
using float4x4 = msl_detail::matrix<float, 4, 4>;

// Arithmetic: vector with vector of the same type, or with a scalar on
// either side.
#define MSL_ARITHMETIC(op)                                                                                      \
    template <class T, int N>                                                                                   \
    msl_detail::vector<T, N> operator op(const msl_detail::vector<T, N>& a, const msl_detail::vector<T, N>& b); \
    template <class T, int N>                                                                                   \
    msl_detail::vector<T, N> operator op(const msl_detail::vector<T, N>& a, msl_detail::same<T> b);             \
    template <class T, int N>                                                                                   \
    msl_detail::vector<T, N> operator op(msl_detail::same<T> a, const msl_detail::vector<T, N>& b);
MSL_ARITHMETIC(+)
MSL_ARITHMETIC(-)
MSL_ARITHMETIC(*)
MSL_ARITHMETIC(/)

// Integer vectors only.
#define MSL_BITWISE(op)                                                                                         \
    template <class T, int N, msl_detail::only_if<msl_detail::integral<T>> = 0>                                 \
    msl_detail::vector<T, N> operator op(const msl_detail::vector<T, N>& a, const msl_detail::vector<T, N>& b); \
    template <class T, int N, msl_detail::only_if<msl_detail::integral<T>> = 0>                                 \
    msl_detail::vector<T, N> operator op(const msl_detail::vector<T, N>& a, msl_detail::same<T> b);
MSL_BITWISE(%)
MSL_BITWISE(&)
MSL_BITWISE(|)
MSL_BITWISE(^)
MSL_BITWISE(<<)
MSL_BITWISE(>>)

template <class T, int N>
msl_detail::vector<T, N> operator-(const msl_detail::vector<T, N>& a);
template <class T, int N>
msl_detail::vector<T, N> operator+(const msl_detail::vector<T, N>& a);
template <int N>
msl_detail::vector<bool, N> operator!(const msl_detail::vector<bool, N>& a);

// Comparisons give a vector of bools.
#define MSL_COMPARISON(op)                                                                                         \
    template <class T, int N>                                                                                      \
    msl_detail::vector<bool, N> operator op(const msl_detail::vector<T, N>& a, const msl_detail::vector<T, N>& b); \
    template <class T, int N>                                                                                      \
    msl_detail::vector<bool, N> operator op(const msl_detail::vector<T, N>& a, msl_detail::same<T> b);             \
    template <class T, int N>                                                                                      \
    msl_detail::vector<bool, N> operator op(msl_detail::same<T> a, const msl_detail::vector<T, N>& b);
MSL_COMPARISON(<)
MSL_COMPARISON(<=)
MSL_COMPARISON(>)
MSL_COMPARISON(>=)
MSL_COMPARISON(==)
MSL_COMPARISON(!=)

// Matrices: by a vector on either side, by a matrix, by a scalar.
template <class T, int C, int R>
msl_detail::vector<T, R> operator*(const msl_detail::matrix<T, C, R>& m, const msl_detail::vector<T, C>& v);
template <class T, int C, int R>
msl_detail::vector<T, C> operator*(const msl_detail::vector<T, R>& v, const msl_detail::matrix<T, C, R>& m);
template <class T, int K, int C, int R>
msl_detail::matrix<T, C, R> operator*(const msl_detail::matrix<T, K, R>& a, const msl_detail::matrix<T, C, K>& b);
template <class T, int C, int R>
msl_detail::matrix<T, C, R> operator*(const msl_detail::matrix<T, C, R>& m, msl_detail::same<T> s);
template <class T, int C, int R>
msl_detail::matrix<T, C, R> operator*(msl_detail::same<T> s, const msl_detail::matrix<T, C, R>& m);

// The functions the texts call. The scalar forms take floats, a literal
// among them (a double here, a float in MSL), and no ints: MSL's overloads
// for float and half make an int argument ambiguous, and one for int and
// one for float make a mix of the two so. The vector forms take vectors of
// one type throughout, as MSL's do.
#define MSL_FLOAT1(name)                                                 \
    template <class A, msl_detail::only_if<msl_detail::floating<A>> = 0> \
    float name(A x);                                                     \
    template <int N>                                                     \
    msl_detail::vector<float, N> name(const msl_detail::vector<float, N>& x);
#define MSL_FLOAT2(name)                                                                                     \
    template <class A, class B, msl_detail::only_if<msl_detail::floating<A> && msl_detail::floating<B>> = 0> \
    float name(A x, B y);                                                                                    \
    template <int N>                                                                                         \
    msl_detail::vector<float, N> name(const msl_detail::vector<float, N>& x, const msl_detail::vector<float, N>& y);
#define MSL_FLOAT3(name)                                                                                              \
    template <class A, class B, class C,                                                                              \
              msl_detail::only_if<msl_detail::floating<A> && msl_detail::floating<B> && msl_detail::floating<C>> = 0> \
    float name(A x, B y, C z);                                                                                        \
    template <int N>                                                                                                  \
    msl_detail::vector<float, N> name(const msl_detail::vector<float, N>& x, const msl_detail::vector<float, N>& y,   \
                                      const msl_detail::vector<float, N>& z);
MSL_FLOAT1(floor)
MSL_FLOAT1(ceil)
MSL_FLOAT1(fract)
MSL_FLOAT1(round)
MSL_FLOAT1(rint)
MSL_FLOAT1(trunc)
MSL_FLOAT1(sqrt)
MSL_FLOAT1(rsqrt)
MSL_FLOAT1(exp)
MSL_FLOAT1(exp2)
MSL_FLOAT1(log)
MSL_FLOAT1(log2)
MSL_FLOAT1(sin)
MSL_FLOAT1(cos)
MSL_FLOAT1(tan)
MSL_FLOAT1(saturate)
MSL_FLOAT1(sign)
MSL_FLOAT2(pow)
MSL_FLOAT2(fmod)
MSL_FLOAT2(step)
MSL_FLOAT2(atan2)
MSL_FLOAT3(mix)
MSL_FLOAT3(smoothstep)
MSL_FLOAT3(fma)

// Also on ints (of one type throughout): abs, min, max, clamp.
MSL_FLOAT1(abs)
template <class A, msl_detail::only_if<msl_detail::integral<A>> = 0>
A abs(A x);
template <class T, int N>
msl_detail::vector<T, N> abs(const msl_detail::vector<T, N>& x);
#define MSL_MINMAX(name)                                                                                         \
    MSL_FLOAT2(name)                                                                                             \
    template <class A, class B, msl_detail::only_if<msl_detail::integral<A> && msl_detail::same_type<A, B>> = 0> \
    A name(A x, B y);                                                                                            \
    template <int N>                                                                                             \
    msl_detail::vector<int, N> name(const msl_detail::vector<int, N>& x, const msl_detail::vector<int, N>& y);   \
    template <int N>                                                                                             \
    msl_detail::vector<uint, N> name(const msl_detail::vector<uint, N>& x, const msl_detail::vector<uint, N>& y);
MSL_MINMAX(min)
MSL_MINMAX(max)
MSL_FLOAT3(clamp)
template <
    class A, class B, class C,
    msl_detail::only_if<msl_detail::integral<A> && msl_detail::same_type<A, B> && msl_detail::same_type<A, C>> = 0>
A clamp(A x, B lo, C hi);
template <int N>
msl_detail::vector<int, N> clamp(const msl_detail::vector<int, N>& x, const msl_detail::vector<int, N>& lo,
                                 const msl_detail::vector<int, N>& hi);
template <int N>
msl_detail::vector<uint, N> clamp(const msl_detail::vector<uint, N>& x, const msl_detail::vector<uint, N>& lo,
                                  const msl_detail::vector<uint, N>& hi);

// A scalar beside a vector of floats, in the places GLSL-shaped texts put
// one: MSL converts a scalar to a vector by replicating it.
template <int N>
msl_detail::vector<float, N> min(const msl_detail::vector<float, N>& x, msl_detail::same<float> y);
template <int N>
msl_detail::vector<float, N> max(const msl_detail::vector<float, N>& x, msl_detail::same<float> y);
template <int N>
msl_detail::vector<float, N> clamp(const msl_detail::vector<float, N>& x, msl_detail::same<float> lo,
                                   msl_detail::same<float> hi);
template <int N>
msl_detail::vector<float, N> mix(const msl_detail::vector<float, N>& x, const msl_detail::vector<float, N>& y,
                                 msl_detail::same<float> a);
template <int N>
msl_detail::vector<float, N> step(msl_detail::same<float> edge, const msl_detail::vector<float, N>& x);
template <int N>
msl_detail::vector<float, N> smoothstep(msl_detail::same<float> e0, msl_detail::same<float> e1,
                                        const msl_detail::vector<float, N>& x);

template <class A, msl_detail::only_if<msl_detail::floating<A>> = 0>
bool isinf(A x);
template <class A, msl_detail::only_if<msl_detail::floating<A>> = 0>
bool isnan(A x);
template <int N>
msl_detail::vector<bool, N> isinf(const msl_detail::vector<float, N>& x);
template <int N>
msl_detail::vector<bool, N> isnan(const msl_detail::vector<float, N>& x);

// Geometric.
template <int N>
float dot(const msl_detail::vector<float, N>& a, const msl_detail::vector<float, N>& b);
template <int N>
float length(const msl_detail::vector<float, N>& a);
template <int N>
float distance(const msl_detail::vector<float, N>& a, const msl_detail::vector<float, N>& b);
template <int N>
msl_detail::vector<float, N> normalize(const msl_detail::vector<float, N>& a);
template <int N>
msl_detail::vector<float, N> reflect(const msl_detail::vector<float, N>& i, const msl_detail::vector<float, N>& n);
float3 cross(const float3& a, const float3& b);

// Relational.
template <class T, msl_detail::only_if<msl_detail::scalar<T>> = 0>
T select(T a, msl_detail::same<T> b, bool c);
template <class T, int N>
msl_detail::vector<T, N> select(const msl_detail::vector<T, N>& a, const msl_detail::vector<T, N>& b,
                                const msl_detail::vector<bool, N>& c);
template <int N>
bool all(const msl_detail::vector<bool, N>& b);
template <int N>
bool any(const msl_detail::vector<bool, N>& b);

// The same bits as another type of the same size.
template <class To, class From>
To as_type(const From& value) {
    static_assert(sizeof(To) == sizeof(From), "as_type between types of different sizes");
    return To();
}

void discard_fragment();

// Samplers: made from their properties, at run time or as constants.
enum class coord { normalized, pixel };
enum class address { repeat, mirrored_repeat, clamp_to_edge, clamp_to_zero, clamp_to_border };
enum class s_address { repeat, mirrored_repeat, clamp_to_edge, clamp_to_zero, clamp_to_border };
enum class t_address { repeat, mirrored_repeat, clamp_to_edge, clamp_to_zero, clamp_to_border };
enum class filter { nearest, linear };
enum class mag_filter { nearest, linear };
enum class min_filter { nearest, linear };
enum class mip_filter { none, nearest, linear };

namespace msl_detail {
template <class A>
constexpr bool sampler_word =
    same_type<A, coord> || same_type<A, address> || same_type<A, s_address> || same_type<A, t_address> ||
    same_type<A, filter> || same_type<A, mag_filter> || same_type<A, min_filter> || same_type<A, mip_filter>;
}  // namespace msl_detail

struct sampler {
    constexpr sampler() {}
    template <class... A, msl_detail::only_if<(msl_detail::sampler_word<A> && ...)> = 0>
    constexpr explicit sampler(A...) {}
};

// A mipmap level to sample, chosen by the text.
struct level {
    explicit level(float lod);
};

template <class T, access A = access::sample>
struct texture2d {
    msl_detail::vector<T, 4> sample(sampler s, float2 coord) const;
    msl_detail::vector<T, 4> sample(sampler s, float2 coord, int2 offset) const;
    msl_detail::vector<T, 4> sample(sampler s, float2 coord, level lod) const;
    msl_detail::vector<T, 4> sample(sampler s, float2 coord, level lod, int2 offset) const;
    msl_detail::vector<T, 4> read(uint2 coord, uint lod = 0) const;
    uint get_width(uint lod = 0) const;
    uint get_height(uint lod = 0) const;
};

}  // namespace metal
