# R_MAKEVARS_USER for a package build under AddressSanitizer and UBSan (tools/run-sanitized.sh).
CXXFLAGS = -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined
CXX14FLAGS = $(CXXFLAGS)
CXX11FLAGS = $(CXXFLAGS)
LDFLAGS = -fsanitize=address,undefined
