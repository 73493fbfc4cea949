// A stand-in for the native bridge: records every call and answers from a script.
import type { KorvalenBridge } from '../src/api/bridge';

export interface RecordedCall {
  command: string;
  args: Record<string, unknown>;
  argsJson: string;
}

type Answer = (args: Record<string, unknown>) => unknown;

export class FakeBridge implements KorvalenBridge {
  calls: RecordedCall[] = [];
  private answers = new Map<string, Answer>();
  private failures = new Map<string, (args: Record<string, unknown>) => unknown>();
  private sink: ((event: string, payloadJson: string) => void) | undefined;
  version = '0.15.8';

  answer(command: string, value: unknown | Answer): this {
    this.failures.delete(command);
    this.answers.set(command, typeof value === 'function' ? (value as Answer) : () => value);
    return this;
  }

  // The native side rejects with the JSON text of the error value.
  fail(command: string, error: unknown): this {
    this.answers.delete(command);
    this.failures.set(command, () => error);
    return this;
  }

  invoke(command: string, argsJson: string): Promise<string> {
    const args = JSON.parse(argsJson) as Record<string, unknown>;
    this.calls.push({ command, args, argsJson });
    const failure = this.failures.get(command);
    if (failure) return Promise.reject(new Error(JSON.stringify(failure(args))));
    const answer = this.answers.get(command);
    const value = answer ? answer(args) : null;
    // An answer may be a promise, so that a test decides when (and how) the call settles.
    if (value instanceof Promise) {
      return value.then(
        (settled) => JSON.stringify(settled ?? null),
        (error) => Promise.reject(new Error(JSON.stringify(error))),
      );
    }
    return Promise.resolve(JSON.stringify(value ?? null));
  }

  subscribe(sink: (event: string, payloadJson: string) => void): void {
    this.sink = sink;
  }

  appVersion(): Promise<string> {
    return Promise.resolve(this.version);
  }

  emit(event: string, payload: unknown): void {
    this.sink?.(event, JSON.stringify(payload ?? null));
  }

  callsOf(command: string): RecordedCall[] {
    return this.calls.filter((call) => call.command === command);
  }
}

export function installBridge(): FakeBridge {
  const fake = new FakeBridge();
  window.__korvalen = fake;
  return fake;
}

export async function flush(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}
