# Tavrin server image: one server process per container, on one core.
#
#   docker build -t tavrin .
#   docker run -p 5050:5050 -v /path/to/tavrin-folder:/models:ro tavrin
#   docker run -p 5050:5050 -v /path/to/export:/export:ro tavrin     # imported at start
#
# Options after the image name go to the server (--log info, --quantized, a pipeline flag).

FROM debian:12 AS build
WORKDIR /opt/tavrin
COPY . .
# setup.sh installs the toolchain and libraries and fetches ONNX Runtime; make build runs it too.
RUN ./scripts/setup.sh \
 && make build CMAKE_FLAGS="-DTAVRIN_BENCH=OFF" \
 && for f in $(ldd build/tavrin build/tavrin-import | awk '/=> \//{print $3}' | sort -u); do \
      case "$f" in /opt/tavrin/*) continue ;; esac; \
      dpkg -S "$f" 2>/dev/null || dpkg -S "$(realpath "$f")"; \
    done | cut -d: -f1 | sort -u > runtime-packages.txt

FROM debian:12-slim
COPY --from=build /opt/tavrin/runtime-packages.txt /tmp/runtime-packages.txt
RUN apt-get update \
 && apt-get install -y --no-install-recommends ca-certificates curl $(cat /tmp/runtime-packages.txt) \
 && rm -rf /var/lib/apt/lists/* /tmp/runtime-packages.txt
# The same paths as in the build stage: the binaries find ONNX Runtime through their run path.
COPY --from=build /opt/tavrin/build/tavrin /opt/tavrin/build/tavrin-import /opt/tavrin/build/
COPY --from=build /opt/tavrin/third_party/onnxruntime/lib/ /opt/tavrin/third_party/onnxruntime/lib/
COPY --chmod=0755 deploy/entrypoint.sh /usr/local/bin/tavrin-entrypoint
RUN useradd --system --uid 10001 --user-group --create-home --home-dir /home/tavrin --shell /usr/sbin/nologin tavrin \
 && mkdir -p /models /export \
 && chown tavrin:tavrin /models
USER 10001:10001
WORKDIR /home/tavrin
ENV HOME=/home/tavrin XDG_CACHE_HOME=/home/tavrin/.cache
EXPOSE 5050
HEALTHCHECK --interval=10s --timeout=3s --start-period=60s --retries=3 \
  CMD curl -fsS -o /dev/null http://127.0.0.1:5050/healthcheck || exit 1
ENTRYPOINT ["/usr/local/bin/tavrin-entrypoint"]
CMD ["--host", "0.0.0.0", "--port", "5050"]
