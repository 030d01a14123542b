# Tavrin server image: one server process per container, on one core.
#
#   make image                      # or: docker build --secret id=ca,src=/etc/ssl/certs/ca-certificates.crt -t tavrin:0.9.9 .
#   docker run -p 5050:5050 -v /path/to/tavrin-folder:/models:ro tavrin:0.9.9
#   docker run -p 5050:5050 -v /path/to/export:/export:ro tavrin:0.9.9     # imported at start
#
# Options after the image name go to the server (--log info, --quantized, a pipeline flag).
# The optional build secret "ca" is a CA bundle the RUN steps trust while they fetch packages
# (a TLS-intercepting proxy); it is mounted for those steps only and is in no layer.

FROM debian:12 AS build
WORKDIR /opt/tavrin
# Toolchain, libraries and ONNX Runtime first: this layer stays cached while sources change.
COPY scripts/setup.sh scripts/
RUN --mount=type=secret,id=ca \
    if [ -s /run/secrets/ca ]; then \
      export SSL_CERT_FILE=/run/secrets/ca CURL_CA_BUNDLE=/run/secrets/ca \
             NODE_EXTRA_CA_CERTS=/run/secrets/ca npm_config_cafile=/run/secrets/ca; \
      echo 'Acquire::https::CAInfo "/run/secrets/ca";' > /etc/apt/apt.conf.d/99build-ca; \
    fi; \
    ./scripts/setup.sh --build-only; status=$?; \
    rm -f /etc/apt/apt.conf.d/99build-ca; rm -rf /var/lib/apt/lists/* /root/.npm; exit $status
COPY . .
RUN cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BENCH=OFF \
 && cmake --build build -j "$(nproc)" --target tavrin tavrin-import \
 && strip build/tavrin build/tavrin-import \
 && for f in $(ldd build/tavrin build/tavrin-import | awk '/=> \//{print $3}' | sort -u); do \
      case "$f" in /opt/tavrin/*) continue ;; esac; \
      dpkg -S "$f" 2>/dev/null || dpkg -S "$(realpath "$f")"; \
    done | cut -d: -f1 | sort -u > runtime-packages.txt

FROM debian:12-slim
COPY --from=build /opt/tavrin/runtime-packages.txt /tmp/runtime-packages.txt
RUN --mount=type=secret,id=ca \
    if [ -s /run/secrets/ca ]; then \
      echo 'Acquire::https::CAInfo "/run/secrets/ca";' > /etc/apt/apt.conf.d/99build-ca; \
    fi; \
    apt-get update \
 && apt-get install -y --no-install-recommends ca-certificates curl $(cat /tmp/runtime-packages.txt); \
    status=$?; \
    rm -rf /etc/apt/apt.conf.d/99build-ca /var/lib/apt/lists/* /var/cache/apt/*.bin /var/log/apt /var/log/dpkg.log \
           /tmp/runtime-packages.txt; \
    exit $status
# The same paths as in the build stage: the binaries find ONNX Runtime through their run path.
COPY --from=build /opt/tavrin/build/tavrin /opt/tavrin/build/tavrin-import /opt/tavrin/build/
COPY --from=build /opt/tavrin/third_party/onnxruntime/lib/ /opt/tavrin/third_party/onnxruntime/lib/
COPY --chmod=0755 deploy/entrypoint.sh /usr/local/bin/tavrin-entrypoint
# The server writes only below its home (model cache, imported export) and /tmp; /models and
# /export stay root's, read-only to it.
RUN useradd --system --uid 10001 --user-group --create-home --home-dir /home/tavrin --shell /usr/sbin/nologin tavrin \
 && mkdir -p /models /export
USER 10001:10001
WORKDIR /home/tavrin
ENV HOME=/home/tavrin XDG_CACHE_HOME=/home/tavrin/.cache
EXPOSE 5050
HEALTHCHECK --interval=10s --timeout=3s --start-period=60s --retries=3 \
  CMD curl -fsS -o /dev/null http://127.0.0.1:5050/healthcheck || exit 1
ENTRYPOINT ["/usr/local/bin/tavrin-entrypoint"]
CMD ["--host", "0.0.0.0", "--port", "5050"]
