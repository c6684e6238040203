import { useState } from "react";
import { t } from "../../text";
import { useConversationActions } from "./actions";
import { isRecord, type ToolCall } from "./types";
import "./tools.css";

interface Question {
  header: string;
  question: string;
  multiSelect: boolean;
  options: { label: string; description?: string }[];
}

export function readQuestions(input: unknown): Question[] {
  if (!isRecord(input) || !Array.isArray(input.questions)) return [];
  return input.questions.filter(isRecord).map((q) => ({
    header: typeof q.header === "string" ? q.header : "",
    question: typeof q.question === "string" ? q.question : "",
    multiSelect: q.multiSelect === true,
    options: (Array.isArray(q.options) ? q.options : [])
      .filter(isRecord)
      .map((o) => ({ label: String(o.label ?? ""), description: typeof o.description === "string" ? o.description : undefined })),
  }));
}

/** One line per answered question: "Header: label, label". */
export function answerText(questions: Question[], chosen: Set<number>[]): string {
  return questions
    .map((q, i) => ({ q, labels: [...(chosen[i] ?? [])].sort((a, b) => a - b).map((k) => q.options[k]!.label) }))
    .filter(({ labels }) => labels.length > 0)
    .map(({ q, labels }) => `${q.header}: ${labels.join(", ")}`)
    .join("\n");
}

export function QuestionView({ tool, sessionId }: { tool: ToolCall; sessionId?: string | null }) {
  const actions = useConversationActions();
  const questions = readQuestions(tool.input);
  const [chosen, setChosen] = useState<Set<number>[]>(() => questions.map(() => new Set()));
  const [submitted, setSubmitted] = useState(false);
  const [submitting, setSubmitting] = useState(false);
  if (questions.length === 0) return null;

  if (submitted || tool.state === "completed" || tool.state !== "running") {
    return (
      <div className="question-summary">
        {questions.map((q, i) => {
          const labels = [...(chosen[i] ?? [])].map((k) => q.options[k]!.label);
          return <div key={i}>{`${q.header}: ${labels.length > 0 ? labels.join(", ") : "-"}`}</div>;
        })}
      </div>
    );
  }

  const toggle = (question: number, option: number) =>
    setChosen((current) =>
      current.map((set, i) => {
        if (i !== question) return set;
        if (!questions[i]!.multiSelect) return new Set([option]);
        const next = new Set(set);
        if (next.has(option)) next.delete(option);
        else next.add(option);
        return next;
      }),
    );
  const ready = chosen.every((set) => set.size > 0) && !submitting;

  const submit = async () => {
    setSubmitting(true);
    setSubmitted(true);
    const text = answerText(questions, chosen);
    try {
      if (sessionId && tool.permission?.id) await actions.allow(sessionId, tool.permission.id, {});
      if (sessionId) await actions.sendMessage(sessionId, text);
    } catch {
      // nothing is shown for a failed submission
    } finally {
      setSubmitting(false);
    }
  };

  return (
    <div className="question-form">
      {questions.map((q, i) => (
        <div key={i} className="question">
          <span className="question-chip">{q.header.toUpperCase()}</span>
          <div className="question-text">{q.question}</div>
          {q.options.map((option, k) => (
            <label key={k} className="question-option">
              <input type={q.multiSelect ? "checkbox" : "radio"} name={`q-${i}`} checked={chosen[i]!.has(k)} onChange={() => toggle(i, k)} />
              <span>
                <span className="question-label">{option.label}</span>
                {option.description && <span className="question-description">{option.description}</span>}
              </span>
            </label>
          ))}
        </div>
      ))}
      <button type="button" className="question-submit" disabled={!ready} onClick={() => void submit()}>
        {t("tools.askUserQuestion.submit")}
      </button>
    </div>
  );
}
